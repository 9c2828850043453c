/*
 * Checks three questions about the assigned inputs: whose device is missing, whose device has too
 * few channels, and whose device is busy. Each answer joins the configured device rows with the
 * known audio device records by device name. The fixture scripts both lists through the fake
 * capture port and calls the three functions with short helpers.
 */
#include "orvane/status/devices.hpp"

#include <gtest/gtest.h>

#include "support/fake_service_ports.hpp"

namespace st = orvane::status;
using orvane::testing::FakePorts;
using st::Json;
using Ids = std::vector<std::int64_t>;

namespace {

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override { deps.ports = fake.ports(); }
    Ids missing(const st::InputIds& a) { return st::missing_device_inputs("/data", a, deps); }
    Ids channel(const st::InputIds& a) { return st::channel_missing_inputs("/data", a, deps); }
    Ids busy(const st::InputIds& a) { return st::busy_device_inputs("/data", a, deps); }
    void rows(std::vector<Json> r) { fake.capture->device_rows = std::move(r); }
    void devices(std::vector<Json> d) { fake.capture->audio_devices = std::move(d); }

    FakePorts fake;
    st::StatusDeps deps;
};

}  // namespace

TEST_F(DevicesTest, TheLoadersGetTheDeviceFilesOfTheDataFolder) {
    missing({1});
    EXPECT_EQ(fake.capture->calls,
              (std::vector<std::string>{"load_device_rows /data/alsa_devices.json /data/audio_devices.json",
                                        "load_audio_devices /data/audio_devices.json"}));
}

TEST_F(DevicesTest, WithoutRecordsOnlyInputsWithoutADeviceAreMissing) {
    // With no device records a name cannot be checked, so input 1 passes. Input 2 has an empty
    // name and input 3 no row, so both are missing. The repeated 1 and the unassigned 9 leave no
    // trace in the sorted result.
    rows({{{"input_id", 1}, {"alsa_device", "hw:1"}}, {{"input_id", "2"}, {"alsa_device", ""}}, {{"input_id", 9}}});
    EXPECT_EQ(missing({3, 2, 1, 1}), (Ids{2, 3}));
    EXPECT_TRUE(channel({1, 2, 3}).empty());
    EXPECT_TRUE(busy({1, 2, 3}).empty());
}

TEST_F(DevicesTest, MissingDevices) {
    // Being listed is what counts: a record with the state "gone", or with none, still makes its
    // device known.
    devices({{{"key", "hw:1"}, {"state", "gone"}}, {{"key", " hw:3 "}}});
    // Rows with an unusable input id or none are skipped without an error.
    rows({{{"input_id", 1}, {"alsa_device", "  hw:1  "}},
          {{"input_id", 2}, {"alsa_device", "hw:2"}},
          {{"input_id", 3}, {"alsa_device", "hw:3"}},
          {{"input_id", 4}, {"alsa_device", "hw:2"}},
          {{"input_id", 4}, {"alsa_device", "hw:1"}},
          {{"input_id", "x"}, {"alsa_device", "hw:1"}},
          {{"alsa_device", "hw:1"}},
          {{"input_id", 8}, {"alsa_device", "hw:2"}}});
    // 1: stripped name matches; 2: unknown device; 3: the record key keeps its blanks; 4: the later row
    // counts; 5: no row; 8: not assigned.
    EXPECT_EQ(missing({1, 2, 3, 4, 5}), (Ids{2, 3, 5}));
}

TEST_F(DevicesTest, ChannelMissing) {
    devices({{{"key", "two"}, {"state", "ok"}, {"max_input_channels", 2}},
             {{"key", "other"}, {"state", "ok"}, {"info_source", "wasapi"}, {"max_input_channels", 1}},
             {{"key", "none"}, {"state", "ok"}, {"max_input_channels", 0}},
             {{"key", "bad"}, {"state", "ok"}, {"max_input_channels", "many"}},
             {{"key", "busy"}, {"state", "busy"}, {"max_input_channels", 1}}});
    // Channel indexes count from 0, so a device with 2 channels has 0 and 1: input 1 fits, input 2
    // does not. Input 2 appears twice because both of its rows fail, one with a padded name and a
    // text index. Inputs 3 to 6 are left out for their info source, a channel count of 0, a busy
    // state and an index that is no number. Input 7 is not assigned.
    rows({{{"input_id", 1}, {"alsa_device", "two"}, {"channel_index", 1}},
          {{"input_id", 2}, {"alsa_device", "two"}, {"channel_index", 2}},
          {{"input_id", 2}, {"alsa_device", " two"}, {"channel_index", "3"}},
          {{"input_id", 3}, {"alsa_device", "other"}, {"channel_index", 5}},
          {{"input_id", 4}, {"alsa_device", "none"}, {"channel_index", 5}},
          {{"input_id", 5}, {"alsa_device", "busy"}, {"channel_index", 5}},
          {{"input_id", 6}, {"alsa_device", "two"}, {"channel_index", "x"}},
          {{"input_id", 7}, {"alsa_device", "two"}, {"channel_index", 4}}});
    EXPECT_EQ(channel({1, 2, 3, 4, 5, 6}), (Ids{2, 2}));
    EXPECT_EQ(busy({1, 2, 3, 4, 5, 6}), (Ids{5}));
}

TEST_F(DevicesTest, BusyRowsCountOncePerRow) {
    devices({{{"key", "b"}, {"state", "busy"}}});
    rows({{{"input_id", 3}, {"alsa_device", "b"}},
          {{"input_id", 1}, {"alsa_device", "b"}},
          {{"input_id", 3}, {"alsa_device", "b"}}});
    // Duplicates are kept and the result is sorted, unlike the row order 3, 1, 3.
    EXPECT_EQ(busy({1, 3}), (Ids{1, 3, 3}));
}

TEST_F(DevicesTest, EarlyReturnsDoNotConvertTheAssignedIds) {
    devices({{{"key", "a"}, {"state", "ok"}}});
    // There are no device rows here, so these two return empty before they look at the ids.
    // missing() has to convert them, because an input without a row is part of its result.
    EXPECT_TRUE(channel({"not a number"}).empty());
    EXPECT_TRUE(busy({"not a number"}).empty());
    EXPECT_THROW(missing({"not a number"}), orvane::ValueError);
    EXPECT_EQ(fake.capture->calls.back(), "load_audio_devices /data/audio_devices.json");
}
