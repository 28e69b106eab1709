// SPDX-License-Identifier: Apache-2.0
// Run under umockdev-wrapper (ctest does): the preloaded library redirects libudev's sysfs and
// netlink to a test bed, here and in the korvel child, which inherits the preload.
#include <dlfcn.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <umockdev.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon_test_support.hpp"
#include "korvel/cancel_token.hpp"
#include "korvel/event_stream.hpp"
#include "korvel/udev.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace testsupport;

bool underUmockdev() {
  void* preload = ::dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (preload) ::dlclose(preload);
  return preload != nullptr;
}

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

struct TestbedUnref {
  void operator()(UMockdevTestbed* t) const { g_object_unref(t); }
};

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underUmockdev()) GTEST_SKIP() << "needs the umockdev preload: run under umockdev-wrapper, as ctest does";
    testbed_.reset(umockdev_testbed_new());
    disk_.reset(umockdev_testbed_add_device(testbed_.get(), "block", "sdb", nullptr, "size", "2048", nullptr, "DEVNAME",
                                            "/dev/sdb", "DEVTYPE", "disk", nullptr));
    partition_.reset(umockdev_testbed_add_device(testbed_.get(), "block", "sdb1", disk_.get(), "size", "1024", nullptr,
                                                 "DEVNAME", "/dev/sdb1", "DEVTYPE", "partition", nullptr));
    nodeless_.reset(umockdev_testbed_add_device(testbed_.get(), "block", "sdb2", disk_.get(), "size", "1024", nullptr,
                                                "DEVTYPE", "partition", nullptr));
    ASSERT_TRUE(disk_ && partition_ && nodeless_);
  }

  void emit(const GString& device, const char* action) {
    umockdev_testbed_uevent(testbed_.get(), device.get(), action);
  }
  std::string testbedRoot() { return GString(umockdev_testbed_get_root_dir(testbed_.get())).get(); }

  std::unique_ptr<UMockdevTestbed, TestbedUnref> testbed_;
  GString disk_, partition_, nodeless_;
};

// The preload makes each bound uevent socket a file "event<N>" in the test bed; once it is
// there, uevents reach it.
class MonitorSocketWatch {
 public:
  explicit MonitorSocketWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_) ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE);
  }
  bool Wait(std::chrono::steady_clock::time_point deadline) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::string_view(e->name).starts_with("event")) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  commons::UniqueFd fd_;
};

TEST_F(EventLoop, KorvelLogsPartitionEventsInArrivalOrderAndRunsASessionPerAdd) {
  if (auto why = NamespaceTestsUnavailable()) SKIP_OR_FAIL_IN_CI(*why);
  TempDir scratch;
  SigningKey key;
  MonitorSocketWatch monitorSocket(testbedRoot());
  auto korvel = KorvelProcess::Start(
      scratch, {{"korvel.conf", "PUBLIC_KEY=/etc/korvel/test.pem\n"}, {"test.pem", key.PublicPem()}});
  ASSERT_TRUE(korvel) << korvel.error().message;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;

  EXPECT_THAT(korvel->Lines(2, deadline),
              ElementsAre("Load public key /etc/korvel/test.pem", "Ctx is root.WithCancel"));
  ASSERT_TRUE(monitorSocket.Wait(deadline)) << "korvel never enabled receiving";

  // The disk's event comes first: were it not filtered out, it would be the first line.
  emit(disk_, "add");
  emit(partition_, "add");
  emit(nodeless_, "add");
  emit(partition_, "change");
  emit(nodeless_, "change");
  emit(partition_, "remove");

  const std::string pid = std::to_string(korvel->pid());
  const std::string mountPath = "/tmp/usb" + pid;
  // No FAT on the host: the mount fails for want of the file system (19) or of the node (2).
  const auto mountFailed = MatchesRegex("Error during mount : error during mount : (19|2)");
  EXPECT_THAT(korvel->Lines(13, deadline),
              ElementsAre("add:/dev/sdb1", "PId " + pid + " : " + pid, "MPath " + mountPath,
                          "About to mount /dev/sdb1 into " + mountPath, mountFailed,  //
                          "add:", "PId " + pid + " : " + pid, "MPath " + mountPath, "About to mount  into " + mountPath,
                          mountFailed,  //
                          "change:/dev/sdb1", "change:", "remove:/dev/sdb1"));
  EXPECT_FALSE(std::filesystem::exists(mountPath));
}

// A loop device's partition, where udev places it: under the virtual block devices, as nbd,
// device-mapper, md, zram and ram disks are.
GString addLoopPartition(UMockdevTestbed* testbed) {
  GError* error = nullptr;
  const bool added = umockdev_testbed_add_from_string(testbed,
                                                      "P: /devices/virtual/block/loop0\nN: loop0\nE: SUBSYSTEM=block\n"
                                                      "E: DEVTYPE=disk\nE: DEVNAME=/dev/loop0\nA: size=4096\n\n"
                                                      "P: /devices/virtual/block/loop0/loop0p1\nN: loop0p1\n"
                                                      "E: SUBSYSTEM=block\nE: DEVTYPE=partition\n"
                                                      "E: DEVNAME=/dev/loop0p1\nA: size=2048\n",
                                                      &error);
  if (error) g_error_free(error);
  return GString(added ? g_strdup("/sys/devices/virtual/block/loop0/loop0p1") : nullptr);
}

// A disk image is no stick: its partition is refused, by name, before anything is made or
// mounted; ALLOW_VIRTUAL_DISKS = yes, for test rigs, lets it through to a session.
TEST_F(EventLoop, APartitionOfAVirtualDiskIsRefusedUnlessAllowed) {
  if (auto why = NamespaceTestsUnavailable()) SKIP_OR_FAIL_IN_CI(*why);
  GString loop = addLoopPartition(testbed_.get());
  ASSERT_TRUE(loop);
  SigningKey key;
  for (const char* allow :
       {"", "ALLOW_VIRTUAL_DISKS = no\n", "ALLOW_VIRTUAL_DISKS = YES\n", "ALLOW_VIRTUAL_DISKS = yes\n"}) {
    SCOPED_TRACE(allow);
    TempDir scratch;
    MonitorSocketWatch monitorSocket(testbedRoot());
    auto korvel = KorvelProcess::Start(
        scratch,
        {{"korvel.conf", std::string("PUBLIC_KEY=/etc/korvel/test.pem\n") + allow}, {"test.pem", key.PublicPem()}});
    ASSERT_TRUE(korvel) << korvel.error().message;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    EXPECT_THAT(korvel->Lines(2, deadline),
                ElementsAre("Load public key /etc/korvel/test.pem", "Ctx is root.WithCancel"));
    ASSERT_TRUE(monitorSocket.Wait(deadline)) << "korvel never enabled receiving";
    emit(loop, "add");
    emit(partition_, "change");  // the end of the loop partition's lines
    const std::string pid = std::to_string(korvel->pid());
    if (std::string_view(allow).ends_with("yes\n")) {
      EXPECT_THAT(korvel->Lines(6, deadline),
                  ElementsAre("add:/dev/loop0p1", "PId " + pid + " : " + pid, "MPath /tmp/usb" + pid,
                              "About to mount /dev/loop0p1 into /tmp/usb" + pid,
                              MatchesRegex("Error during mount : error during mount : (19|2)"), "change:/dev/sdb1"));
    } else {
      EXPECT_THAT(korvel->Lines(3, deadline),
                  ElementsAre("add:/dev/loop0p1", "Refused /dev/loop0p1 : a partition of the virtual disk loop0",
                              "change:/dev/sdb1"));
    }
  }
}

// A file system udev names but FILESYSTEMS leaves out is named, and never mounted; a name
// FILESYSTEMS gives that is no stick file system is named once, at start.
TEST_F(EventLoop, KorvelNamesAStickWhoseFileSystemIsNotAllowed) {
  if (auto why = NamespaceTestsUnavailable()) SKIP_OR_FAIL_IN_CI(*why);
  GString exfat(umockdev_testbed_add_device(testbed_.get(), "block", "sdb3", disk_.get(), "size", "1024", nullptr,
                                            "DEVNAME", "/dev/sdb3", "DEVTYPE", "partition", "ID_FS_TYPE", "exfat",
                                            nullptr));
  ASSERT_TRUE(exfat);
  TempDir scratch;
  SigningKey key;
  MonitorSocketWatch monitorSocket(testbedRoot());
  auto korvel = KorvelProcess::Start(
      scratch,
      {{"korvel.conf", "PUBLIC_KEY=/etc/korvel/test.pem\nFILESYSTEMS = vfat, ntfs\n"}, {"test.pem", key.PublicPem()}});
  ASSERT_TRUE(korvel) << korvel.error().message;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  EXPECT_THAT(korvel->Lines(3, deadline),
              ElementsAre("Ignoring unknown file system ntfs in FILESYSTEMS", "Load public key /etc/korvel/test.pem",
                          "Ctx is root.WithCancel"));
  ASSERT_TRUE(monitorSocket.Wait(deadline)) << "korvel never enabled receiving";

  emit(exfat, "add");
  emit(partition_, "change");  // its line comes once the session has ended and removed the directory
  const std::string pid = std::to_string(korvel->pid());
  const std::string mountPath = "/tmp/usb" + pid;
  EXPECT_THAT(korvel->Lines(6, deadline),
              ElementsAre("add:/dev/sdb3", "PId " + pid + " : " + pid, "MPath " + mountPath,
                          "About to mount /dev/sdb3 into " + mountPath,
                          "Error during mount : mount /dev/sdb3: exfat not allowed (FILESYSTEMS)", "change:/dev/sdb1"));
  EXPECT_FALSE(std::filesystem::exists(mountPath));
}

std::string actionOf(const Delivery& d) {
  return d.device ? ActionOf(*d.device) : d.eventsLost ? "<events lost>" : "<end of stream>";
}

TEST_F(EventLoop, CancelledStreamEndsAndANewSubscriptionMissesNothing) {
  UdevPtr udev(udev_new());
  ASSERT_TRUE(udev);
  UdevMonitorPtr monitor(udev_monitor_new_from_netlink(udev.get(), "udev"));
  ASSERT_TRUE(monitor);
  ASSERT_EQ(udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "partition"), 0);

  CancelToken first;
  auto stream = EventStream::Subscribe(*monitor, first);
  ASSERT_TRUE(stream) << stream.error().message;
  emit(partition_, "add");
  emit(partition_, "change");
  EXPECT_EQ(actionOf((*stream)->Next()), "add");
  EXPECT_EQ(actionOf((*stream)->Next()), "change");

  first.Cancel();
  EXPECT_EQ(actionOf((*stream)->Next()), "<end of stream>");
  stream->reset();

  // Between two streams events wait in the socket's queue.
  emit(partition_, "remove");
  CancelToken second;
  auto again = EventStream::Subscribe(*monitor, second);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(actionOf((*again)->Next()), "remove");
}

// The reader waits without a time-out: only the stream's own stop descriptor can end a wait
// with nothing queued, so a destructor that failed to wake it would hang here.
TEST_F(EventLoop, StreamDestroyedWhileItsReaderWaitsEnds) {
  UdevPtr udev(udev_new());
  ASSERT_TRUE(udev);
  UdevMonitorPtr monitor(udev_monitor_new_from_netlink(udev.get(), "udev"));
  ASSERT_TRUE(monitor);
  CancelToken token;
  auto stream = EventStream::Subscribe(*monitor, token);
  ASSERT_TRUE(stream) << stream.error().message;
  stream->reset();
  EXPECT_FALSE(token.Cancelled());
}

}  // namespace
}  // namespace korvel
