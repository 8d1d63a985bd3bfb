#pragma once
// A GTK window handed to the framework as its "main" window, for tests that
// drive window commands; its web view, when it has one, is the content view.
#include <gtk/gtk.h>

#include <string>

#include "framework/window.hpp"

namespace tv::test {

class GtkTestWindow final : public tv::framework::Window {
public:
    explicit GtkTestWindow(GtkWindow* w, WebKitWebView* view = nullptr) : w_(w), view_(view) {}
    const std::string& label() const noexcept override { return label_; }
    GtkWindow* gtk_window() const noexcept override { return w_; }
    WebKitWebView* web_view() const noexcept override { return view_; }
    bool alive() const noexcept override { return true; }

private:
    std::string label_ = "main";
    GtkWindow* w_;
    WebKitWebView* view_;
};

}  // namespace tv::test
