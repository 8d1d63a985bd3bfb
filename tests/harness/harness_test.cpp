// Proves that the test machine's services are live: the private sound server
// carries a tone from the virtual microphone's feed to the microphone, and the
// virtual display shows a window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

using namespace tv::test;

TEST(Harness, ToneReachesVirtualMicrophone) {
    require_env("PULSE_SERVER");
    ASSERT_TRUE(pulse_server_reachable());
    ASSERT_TRUE(wait_source_ready(kMicSource));
    TonePlayer tone(kMicFeedSink, 1000.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto rec = record_source(kMicSource, 0.5);
    tone.stop();
    std::span<const float> tail(rec.data() + rec.size() / 2, rec.size() / 2);
    EXPECT_GT(rms(tail), 0.1);
    EXPECT_NEAR(dominant_frequency(tail), 1000.0, 5.0);
}

TEST(Harness, SilenceWithoutTone) {
    require_env("PULSE_SERVER");
    ASSERT_TRUE(wait_source_ready(kMicSource));
    auto rec = record_source(kMicSource, 0.2);
    EXPECT_LT(rms(rec), 0.01);
}

TEST(Harness, WindowOnVirtualDisplay) {
    require_env("DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 200, 100);
    gtk_widget_show_all(w);
    for (int i = 0; i < 200 && !gtk_widget_get_mapped(w); ++i) {
        while (gtk_events_pending()) gtk_main_iteration();
        g_usleep(10000);
    }
    EXPECT_TRUE(gtk_widget_get_mapped(w));
    gtk_widget_destroy(w);
    while (gtk_events_pending()) gtk_main_iteration();
}
