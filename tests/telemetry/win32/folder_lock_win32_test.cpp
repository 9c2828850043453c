// The telemetry folder lock in its Windows form: the C run-time's byte-range lock on a real file under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "orvane/platform/files.hpp"
#include "orvane/telemetry/files.hpp"

namespace fs = std::filesystem;
using namespace orvane::telemetry;

TEST(Win32FolderLock, ASecondHolderWaitsOutItsDeadline) {
    const fs::path data = orvane::platform::make_private_temp_dir("orvane-lock-test-");
    {
        FolderLock first(data, 1.0);
        ASSERT_TRUE(first.file_locked());
        EXPECT_TRUE(fs::is_directory(telemetry_dir(data)));
        // Another handle of the same file, even in this process, cannot take the byte.
        bool second_locked = true;
        std::thread([&] {
            FolderLock second(data, 0.05);
            second_locked = second.file_locked();
        }).join();
        EXPECT_FALSE(second_locked);
    }
    // Released with the first holder.
    FolderLock again(data, 0.05);
    EXPECT_TRUE(again.file_locked());
    orvane::platform::remove_tree(data);
}

TEST(Win32FolderLock, AFolderAtTheLockFilesNameIsNeverTakenForIt) {
    const fs::path data = orvane::platform::make_private_temp_dir("orvane-lock-test-");
    fs::create_directories(telemetry_dir(data) / std::string(LOCK_FILE));
    FolderLock lock(data, 0.05);
    EXPECT_FALSE(lock.file_locked());
    EXPECT_TRUE(lock.thread_locked());
    orvane::platform::remove_tree(data);
}
