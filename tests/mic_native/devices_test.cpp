// Device identifiers, the device list, existence and resolution over scripted hosts.
#include <gtest/gtest.h>

#include "mic/native.hpp"
#include "platform/audio_input/fake.hpp"

namespace ai = tv::platform::audio_input;
namespace fake = ai::fake;
using namespace tv::mic::native;
using tv::mic::types::MicDevice;

TEST(DeviceIdentifier, EscapesTheUid) {
    struct Case {
        std::string uid;
        std::string id;
    };
    // The NUL case passes its length because a plain literal would stop at the zero byte. The
    // accented word is split in two literals since the f after \xb3 is a hex digit and would be
    // read as part of the escape.
    const Case cases[] = {
        {"Mic-1", R"x(DeviceId(CoreAudio, "Mic-1"))x"},
        {"a\"b", R"x(DeviceId(CoreAudio, "a\"b"))x"},
        {"a\\b", R"x(DeviceId(CoreAudio, "a\\b"))x"},
        {"t\tr\rn\n", R"x(DeviceId(CoreAudio, "t\tr\rn\n"))x"},
        {std::string("z\0z", 3), R"x(DeviceId(CoreAudio, "z\0z"))x"},
        {"\x01\x1f\x7f", R"x(DeviceId(CoreAudio, "\u{1}\u{1f}\u{7f}"))x"},
        {"it's", R"x(DeviceId(CoreAudio, "it's"))x"},
        {"Micr\xc3\xb3"
         "fono \xe6\x97\xa5",
         "DeviceId(CoreAudio, \"Micr\xc3\xb3"
         "fono \xe6\x97\xa5\")"},
        {"nb\xc2\xa0sp", R"x(DeviceId(CoreAudio, "nb\u{a0}sp"))x"},        // no-break space
        {"zw\xe2\x80\x8bsp", R"x(DeviceId(CoreAudio, "zw\u{200b}sp"))x"},  // format character
        {"c1\xc2\x85", R"x(DeviceId(CoreAudio, "c1\u{85}"))x"},            // C1 control
        {"", R"x(DeviceId(CoreAudio, ""))x"},
    };
    for (const auto& c : cases) {
        fake::DeviceSpec spec;
        spec.uid = c.uid;
        spec.name = "ignored";
        auto host = std::make_shared<fake::FakeHost>();
        // A spec without ranges counts as output-only, so the existence check below needs at least
        // this one input range.
        spec.ranges = {{1, 48000, 48000, ai::SampleFormat::F32, 0, 0}};
        host->set_devices({spec}, 0);
        auto dev = host->devices().value().front();
        EXPECT_EQ(device_string_id(*dev), c.id) << c.uid;
        // The same text finds the device again.
        EXPECT_TRUE(input_device_exists(*host, c.id).value()) << c.uid;
    }
    // The identifier carries no hidden characters: 9 for DeviceId( plus 9 for CoreAudio, 2 for the
    // comma and space, 7 for the quoted uid and 1 for the closing bracket make 28.
    EXPECT_EQ(std::string(R"x(DeviceId(CoreAudio, "Mic-1"))x").size(), 28u);
}

TEST(DeviceIdentifier, FallsBackToNameThenUnknown) {
    auto host = std::make_shared<fake::FakeHost>();
    fake::DeviceSpec named;
    named.name = "USB Mic";
    named.ranges = {{1, 48000, 48000, ai::SampleFormat::F32, 0, 0}};
    // Copied before the name is cleared, so both devices have the same input range and no uid, and
    // differ just in the name.
    fake::DeviceSpec anonymous = named;
    anonymous.name.reset();
    host->set_devices({named, anonymous}, std::nullopt);
    auto devs = host->devices().value();
    EXPECT_EQ(device_string_id(*devs[0]), "USB Mic");
    EXPECT_EQ(device_string_id(*devs[1]), "Unknown");
    auto list = list_input_devices(*host).value();
    ASSERT_EQ(list.size(), 2u);
    // With neither uid nor name the same fallback word fills both the id and the name. The flag is
    // false because the host was given no default.
    EXPECT_EQ(list[1], (MicDevice{"Unknown", "Unknown", false}));
    EXPECT_TRUE(input_device_exists(*host, "USB Mic").value());
}

namespace {

// The machine of most cases: a mono mic (default), a speaker (output-only), a
// four-channel interface, a 44.1 kHz stereo mic and a device without a UID.
std::shared_ptr<fake::FakeHost> machine(std::optional<size_t> default_index = 0) {
    auto host = std::make_shared<fake::FakeHost>();
    fake::DeviceSpec speaker;
    speaker.uid = "Speakers";
    speaker.name = "Built-in Output";
    fake::DeviceSpec no_uid = fake::simple_device("", "Headset", 1, 16000);
    // The uid must be absent, not merely set to some text, for the device to be identified by its
    // name.
    no_uid.uid.reset();
    // The speaker stands between inputs on purpose: the list must skip it and still keep the
    // others in host order.
    host->set_devices({fake::simple_device("Mic-1", "Built-in Mic", 1, 48000), speaker,
                       fake::simple_device("Quad", "Interface", 4, 48000),
                       fake::simple_device("Stereo441", "USB Stereo", 2, 44100), no_uid},
                      default_index);
    return host;
}

const std::string kMic1 = R"x(DeviceId(CoreAudio, "Mic-1"))x";
const std::string kSpeakers = R"x(DeviceId(CoreAudio, "Speakers"))x";
// The escaped quotes show that an error message repeats the identifier exactly as it was passed
// in, without escaping it a second time.
const std::string kGone = R"x(DeviceId(CoreAudio, "Gone \"USB\" 2"))x";

}  // namespace

TEST(DeviceList, ListsInputsInOrderWithTheDefaultMarked) {
    auto list = list_input_devices(*machine()).value();
    const std::vector<MicDevice> want = {
        {kMic1, "Built-in Mic", true},
        {R"x(DeviceId(CoreAudio, "Quad"))x", "Interface", false},
        {R"x(DeviceId(CoreAudio, "Stereo441"))x", "USB Stereo", false},
        {"Headset", "Headset", false},
    };
    EXPECT_EQ(list, want);
    // The raw string needs its x delimiter here, because the JSON itself contains a bracket
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(tv::mic::types::to_json(list[0]).dump(),
              R"x({"id":"DeviceId(CoreAudio, \"Mic-1\")","name":"Built-in Mic","is_default":true})x");

    const auto undecided = list_input_devices(*machine(std::nullopt)).value();
    for (const auto& d : undecided) EXPECT_FALSE(d.is_default);
}

TEST(DeviceList, ExistenceAndResolution) {
    auto host = machine();
    struct Case {
        // No id asks for the default device. Existence is then not checked, so the exists value of
        // that row has no effect.
        std::optional<std::string> id;
        bool exists;
        std::string resolved_or_error;  // the resolved device's identifier, or the error
    };
    // An identifier must match as a whole: the speaker and the unplugged device are refused alike,
    // and a bare lower-case uid without the DeviceId wrapper finds nothing.
    const Case cases[] = {
        {std::nullopt, false, kMic1},
        {kMic1, true, kMic1},
        {R"x(DeviceId(CoreAudio, "Quad"))x", true, R"x(DeviceId(CoreAudio, "Quad"))x"},
        {"Headset", true, "Headset"},
        {kSpeakers, false, "Selected device '" + kSpeakers + "' not found"},  // output-only
        {kGone, false, "Selected device '" + kGone + "' not found"},          // unplugged
        {std::string(), false, "Selected device '' not found"},
        {std::string("mic-1"), false, "Selected device 'mic-1' not found"},
    };
    for (const auto& c : cases) {
        if (c.id) {
            EXPECT_EQ(input_device_exists(*host, *c.id).value(), c.exists) << *c.id;
        }
        auto r = resolve_device(*host, c.id);
        // Success and failure share one comparison. A device resolved by mistake shows up as its
        // identifier where the error text was expected, and the other way round.
        EXPECT_EQ(r ? device_string_id(**r) : r.error(), c.resolved_or_error) << c.id.value_or("<default>");
    }
    // The default device is taken without enumerating.
    const int before = host->enumerations();
    // The id is given explicitly here, so this shows that resolution compares the default device's
    // identifier first and enumerates only if that does not match.
    ASSERT_TRUE(resolve_device(*host, kMic1));
    EXPECT_EQ(host->enumerations(), before);
}

TEST(DeviceList, NoDevicesNoDefaultAndFailures) {
    auto empty = std::make_shared<fake::FakeHost>();
    // A host without devices is a valid answer, an empty list and a plain false. Only resolving
    // fails, as it has to hand back a device.
    EXPECT_TRUE(list_input_devices(*empty).value().empty());
    EXPECT_FALSE(input_device_exists(*empty, kMic1).value());
    EXPECT_EQ(resolve_device(*empty, std::nullopt).error(), "No default input device available");

    auto broken = machine();
    broken->set_fail_devices("server gone");
    EXPECT_EQ(list_input_devices(*broken).error(), "Failed to enumerate input devices: server gone");
    EXPECT_EQ(input_device_exists(*broken, kMic1).error(), "Failed to enumerate input devices: server gone");
    // The missing id is used because the default mic would be resolved without enumerating, and
    // the failure would then never be reached.
    EXPECT_EQ(resolve_device(*broken, kGone).error(), "Failed to enumerate input devices: server gone");
}

TEST(DeviceList, EqualIdentifiersAreAllListedAndTheDefaultWins) {
    auto host = std::make_shared<fake::FakeHost>();
    // Both devices lose uid and name, so both are identified as "Unknown" and nothing but the
    // channel count tells them apart.
    fake::DeviceSpec a = fake::simple_device("", "", 1, 48000);
    a.uid.reset();
    a.name.reset();
    fake::DeviceSpec b = a;
    b.ranges = {{2, 48000, 48000, ai::SampleFormat::F32, 0, 0}};
    b.default_config = ai::StreamConfig{2, 48000, ai::SampleFormat::F32};
    host->set_devices({a, b}, 1);
    auto list = list_input_devices(*host).value();
    ASSERT_EQ(list.size(), 2u);
    // The default is marked by comparing identifiers, so a device that shares the default's
    // identifier is marked too.
    EXPECT_TRUE(list[0].is_default && list[1].is_default);
    auto dev = resolve_device(*host, std::string("Unknown")).value();
    EXPECT_EQ(dev->default_input_config()->channels, 2);  // the default, not the first
    // Without a default the search falls to the enumeration, where the first match wins: the
    // one-channel device.
    host->set_devices({a, b}, std::nullopt);
    EXPECT_EQ(resolve_device(*host, std::string("Unknown")).value()->default_input_config()->channels, 1);
}
