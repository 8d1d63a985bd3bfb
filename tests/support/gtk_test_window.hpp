#pragma once
// A plain GTK window handed to the framework as its "main" window, for tests
// that drive window commands without a web view.
#include <gtk/gtk.h>

#include <string>

#include "framework/window.hpp"

namespace tv::test {

class GtkTestWindow final : public tv::framework::Window {
public:
    explicit GtkTestWindow(GtkWindow* w) : w_(w) {}
    const std::string& label() const noexcept override { return label_; }
    GtkWindow* gtk_window() const noexcept override { return w_; }
    WebKitWebView* web_view() const noexcept override { return nullptr; }
    bool alive() const noexcept override { return true; }

private:
    std::string label_ = "main";
    GtkWindow* w_;
};

}  // namespace tv::test
