# The program's Linux bundle: `cmake --install` places the program, its desktop
# entry, its icons (the PNG sizes the application manifest lists) and its
# AppStream metainfo under the prefix; `cpack` makes the .deb from the same rules.
include(GNUInstallDirs)
# Installing (and cpack) takes the tree as built: it does not start a build of
# everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(tv_app_id "com.tollivance.recorder")
set(tv_pkg_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(tv_icon_dir ${CMAKE_SOURCE_DIR}/frontend/manifest/icons)

install(TARGETS tollivance-recorder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${tv_pkg_dir}/${tv_app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The release date follows SOURCE_DATE_EPOCH when the build sets it.
string(TIMESTAMP TV_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${tv_pkg_dir}/${tv_app_id}.metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${tv_app_id}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${tv_app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# "icons/128x128@2x.png" goes to hicolor/128x128@2/apps/; the macOS and Windows
# formats (.icns, .ico) have no place here.
string(JSON tv_icon_count LENGTH "${tv_app_config}" bundle icon)
math(EXPR tv_icon_last "${tv_icon_count} - 1")
foreach(i RANGE ${tv_icon_last})
  string(JSON tv_icon GET "${tv_app_config}" bundle icon ${i})
  if(tv_icon MATCHES "^icons/([0-9]+x[0-9]+)(@([0-9])x)?\\.png$")
    set(tv_icon_size ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_3)
      string(APPEND tv_icon_size "@${CMAKE_MATCH_3}")
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/frontend/manifest/${tv_icon}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${tv_icon_size}/apps RENAME ${tv_app_id}.png)
  endif()
endforeach()

string(JSON tv_package_name GET "${tv_app_config}" packageName)
string(JSON tv_description GET "${tv_app_config}" description)
string(JSON tv_author GET "${tv_app_config}" authors 0)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${tv_package_name})
set(CPACK_PACKAGE_VERSION ${TV_PRODUCT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tollivance")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${tv_description}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${tv_author}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tollivance.com")
# The shared libraries the program links decide its dependencies (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sound server and the desktop's URL opener are used at run time, not linked.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, xdg-utils")
include(CPack)
