#pragma once
// A framework window with nothing native behind it: the fake desktop makes a
// fake native window for it.
#include <string>

#include "framework/window.hpp"

namespace tv::test {

class NamedWindow final : public framework::Window {
public:
    const std::string& label() const noexcept override { return label_; }
    GtkWindow* gtk_window() const noexcept override { return nullptr; }
    WebKitWebView* web_view() const noexcept override { return nullptr; }
    bool alive() const noexcept override { return true; }

private:
    std::string label_ = "main";
};

}  // namespace tv::test
