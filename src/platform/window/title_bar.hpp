#pragma once
// The window's own title bar: a client-side header bar with the window's title,
// a minimise button whose click action can be replaced and put back (see
// TitleButton), and a close button. It shows while the window is decorated;
// the toolkit sizes the window as its content plus the bar.
typedef struct _GtkWindow GtkWindow;

namespace tv::platform::window {

class TitleButton;

// Gives `w` its own title bar; call before the window is realized.
void install_title_bar(GtkWindow* w, bool minimizable, bool closable);
// Whether the window has its own title bar (shown or not).
bool has_title_bar(GtkWindow* w);
// The minimise button of the window's own title bar; null without one.
TitleButton* title_bar_minimize_button(GtkWindow* w);
// The height of the window's own title bar while it shows, else 0 (toolkit pixels).
int title_bar_height(GtkWindow* w);

}  // namespace tv::platform::window
