// Diagnostic lines: the sanitiser, the front-end's events and the lock lines.
#include <gtest/gtest.h>

#include "audio/diagnostics.hpp"
#include "audio/process_lock.hpp"

namespace tv::audio {
namespace {

// The checks share one limit of 96 bytes and one order. A slash or backslash anywhere turns the
// whole value into "redacted", even as the 500th byte, so the search for separators covers the
// full input and not just the part that would be kept. Input with nothing left after control
// characters are dropped becomes "none", which keeps the field from being blank in a log line.
TEST(Sanitiser, Cases) {
    // Two bytes but one character, so it can straddle the 96-byte limit and show whether the cut
    // splits a character.
    const std::string two_byte = "\xC3\xA9";  // é
    struct Case {
        std::string in, want;
    };
    // Some literals are broken in two because a hex escape takes in every hex digit that follows:
    // "\x85cd" would be read as one escape. At the limit, 95 + 2 = 97 bytes drops the whole
    // two-byte character and leaves 95, while 94 + 2 = 96 fits exactly. Once a character does not
    // fit, the output ends there, so the "b" after it is not pulled into the free byte.
    const std::vector<Case> cases = {
        {"abc-1", "abc-1"},
        {"a/b", "redacted"},
        {"a\\b", "redacted"},
        {std::string(499, 'x') + "/", "redacted"},
        {"", "none"},
        {"\n\t\n", "none"},
        {"value\n", "value"},
        {"ab\xC2\x85"
         "cd",
         "abcd"},  // U+0085 in the middle
        {"a\x7F"
         "b\x1B"
         "c",
         "abc"},
        {std::string(100, 'a'), std::string(96, 'a')},
        {std::string(95, 'a') + two_byte, std::string(95, 'a')},
        {std::string(94, 'a') + two_byte, std::string(94, 'a') + two_byte},
        {std::string(95, 'a') + two_byte + "b", std::string(95, 'a')},  // no later character sneaks in
        {"\n\n" + std::string(96, 'a'), std::string(96, 'a')},          // dropped controls do not count
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_system_audio_log_value(c.in), c.want) << c.in;
}

// Runs JSON text through parser, event reader and formatter, and returns either the finished line
// or the first failure. The prefixes "parse: " and "error: " tell the two failing stages apart, so
// a case meant for the reader cannot pass because the JSON itself was malformed.
std::string line_of(const std::string& text) {
    auto v = platform::json_read::parse(text);
    if (!v) return "parse: " + v.error();
    auto e = read_frontend_diagnostic_event(*v);
    if (!e) return "error: " + e.error();
    return format_frontend_diagnostic_line(*e);
}

// Fields come out in a fixed order whatever their order in the input, as the case that begins with
// "epoch" shows. A missing epoch and a null one both print as none.
TEST(FrontendDiagnostics, LinesOfEveryEvent) {
    // An event may be an object or an array whose first element is the event name and whose other
    // elements are its fields in order. An outcome may be a string or a map with that name as its
    // single key. Unknown fields such as "detail" are ignored. Request ids pass through the
    // sanitiser, hence "c/1" as redacted, the empty id as none and "c\nx" as cx.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"event":"cleanup_record_loaded","status":"valid_null_epoch"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=cleanup_record_loaded status=valid_null_epoch"},
        {R"({"event":"successor_reconcile_requested","sequence":4,"captureRequestId":"c1"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=successor_reconcile_requested sequence=4 capture_request_id=c1 epoch=none"},
        {R"({"event":"successor_reconcile_requested","sequence":4,"captureRequestId":"c1","epoch":null})",
         "TV_SYSTEM_AUDIO_CAPTURE event=successor_reconcile_requested sequence=4 capture_request_id=c1 epoch=none"},
        {R"({"epoch":3,"captureRequestId":"c/1","sequence":4,"event":"successor_reconcile_requested"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=successor_reconcile_requested sequence=4 capture_request_id=redacted epoch=3"},
        {R"({"event":"successor_reconcile_result","sequence":0,"captureRequestId":"c1","outcome":{"invoke_error":null}})",
         "TV_SYSTEM_AUDIO_CAPTURE event=successor_reconcile_result sequence=0 capture_request_id=c1 "
         "outcome=invoke_error"},
        {R"({"event":"cleanup_record_clear_result","captureRequestId":"c1","outcome":"failed","detail":"x"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=cleanup_record_clear_result capture_request_id=c1 outcome=failed"},
        {R"({"event":"start_blocked_frontend","captureRequestId":"c1","reason":"restart_required"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=start_blocked_frontend capture_request_id=c1 reason=restart_required"},
        {R"({"event":"start_invoke_decode","captureRequestId":"c1","outcome":"rejected"})",
         "TV_SYSTEM_AUDIO_CAPTURE event=start_invoke_decode capture_request_id=c1 outcome=rejected"},
        {R"({"event":"start_invoke_error","captureRequestId":""})",
         "TV_SYSTEM_AUDIO_CAPTURE event=start_invoke_error capture_request_id=none"},
        {R"(["successor_reconcile_requested",1,"c1",null])",
         "TV_SYSTEM_AUDIO_CAPTURE event=successor_reconcile_requested sequence=1 capture_request_id=c1 epoch=none"},
        {R"(["start_invoke_error","c\nx"])", "TV_SYSTEM_AUDIO_CAPTURE event=start_invoke_error capture_request_id=cx"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(line_of(text), want) << text;
}

// Every expected text gets the "error: " prefix below, so each input has to be valid JSON that the
// event reader turns down.
TEST(FrontendDiagnostics, ReaderErrors) {
    // The names stand in the order in which the message must list them.
    const std::string events =
        "expected one of `cleanup_record_loaded`, `successor_reconcile_requested`, `successor_reconcile_result`, "
        "`cleanup_record_clear_result`, `start_blocked_frontend`, `start_invoke_decode`, `start_invoke_error`";
    // Names are matched with their case, and a repeated field is refused even when both values are
    // equal. In the array form the lengths count the elements after the event name: three elements
    // in all give "invalid length 2". An array must also spell out the epoch, which an object may
    // leave out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"status":"none"})", "missing field `event`"},
        {R"({"event":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"event":"Start_Invoke_Error","captureRequestId":"c"})", "unknown variant `Start_Invoke_Error`, " + events},
        {R"({"event":"start_invoke_error","event":"start_invoke_error","captureRequestId":"c"})",
         "duplicate field `event`"},
        {R"({"event":"start_invoke_error","captureRequestId":"c","captureRequestId":"d"})",
         "duplicate field `captureRequestId`"},
        {R"({"event":"start_invoke_error"})", "missing field `captureRequestId`"},
        {R"({"event":"successor_reconcile_requested","sequence":-1,"captureRequestId":"c"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"event":"successor_reconcile_requested","sequence":1.5,"captureRequestId":"c"})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"event":"cleanup_record_loaded","status":"MALFORMED"})",
         "unknown variant `MALFORMED`, expected one of `none`, `valid_epoch`, `valid_null_epoch`, `malformed`, "
         "`unreadable`"},
        {R"({"event":"cleanup_record_clear_result","captureRequestId":"c","outcome":"x"})",
         "unknown variant `x`, expected `cleared` or `failed`"},
        {R"({"event":"start_blocked_frontend","captureRequestId":"c","reason":"busy"})",
         "unknown variant `busy`, expected `restart_required`"},
        {R"({"event":"cleanup_record_loaded","status":{"none":null,"malformed":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"event":"cleanup_record_loaded","status":3})", "invalid type: integer `3`, expected string or map"},
        {R"([])", "missing field `event`"},
        {R"(["cleanup_record_loaded"])",
         "invalid length 0, expected struct variant FrontendSystemAudioDiagnosticEvent::CleanupRecordLoaded with 1 "
         "element"},
        {R"(["successor_reconcile_requested",1,"c"])",
         "invalid length 2, expected struct variant FrontendSystemAudioDiagnosticEvent::SuccessorReconcileRequested "
         "with 3 elements"},
        {R"(["start_invoke_error","c","d"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["cleanup_record_clear_result","c","cleared",1])", "invalid length 3, expected 2 elements in sequence"},
        {R"("start_invoke_error")",
         "invalid type: string \"start_invoke_error\", expected internally tagged enum "
         "FrontendSystemAudioDiagnosticEvent"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(line_of(text), "error: " + want) << text;
}

// The line has the same keys in each case, with none standing for an absent value, so a reader of
// the log can rely on every key being there.
TEST(ProcessLockLine, OutcomesWithAndWithoutFailureRecord) {
    // Without an error record both the kind and the code print as none.
    EXPECT_EQ(format_process_lock_line("start_admission", std::string("c1"), ProcessLockOutcome::Held, std::nullopt),
              "TV_SYSTEM_AUDIO_CAPTURE event=process_lifetime_lock context=start_admission capture_request_id=c1 "
              "lock_outcome=held io_error_kind=none os_error_code=none");
    // The message text "could not open" does not appear in the expected line; just the kind and
    // the numeric code are taken from the record.
    ProcessLockError e{"could not open", 21, ProcessLockOutcome::OpenError, std::string("IsADirectory")};
    EXPECT_EQ(format_process_lock_line("successor_reconciliation", std::nullopt, ProcessLockOutcome::OpenError, e),
              "TV_SYSTEM_AUDIO_CAPTURE event=process_lifetime_lock context=successor_reconciliation "
              "capture_request_id=none lock_outcome=open_error io_error_kind=IsADirectory os_error_code=21");
}

}  // namespace
}  // namespace tv::audio
