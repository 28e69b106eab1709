// SPDX-License-Identifier: Apache-2.0
// The module in a real PAM stack: libpam (under pam_wrapper) loads the built module for a
// service of the test's own, users come from the test's user database, and the partitions
// from umockdev. Every case runs in a sandbox (sandbox.hpp). The kernel here has no FAT, so
// every USB partition fails to mount; the accepting paths are the VM tests' part.
#include <errno.h>
#include <glib-object.h>
#include <gtest/gtest.h>
extern "C" {
#include <libpamtest.h>  // a C header without its own linkage block
}
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/verdict/keyring.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/unique_fd.hpp"
#include "pam-tovra/block_scan.hpp"
#include "pam-tovra/pass.hpp"
#include "pam-tovra/udev_handles.hpp"
#include "sandbox.hpp"
#include "support/signing.hpp"
#include "wrapped_env.hpp"

namespace tovra {
namespace {

using namespace testsupport;

using Lines = std::vector<std::pair<int, std::string>>;

// In the child. pam_set_items hands PAM_AUTHTOK from the environment to the stack; an unset
// variable leaves the item unset.
void setPassword(const std::optional<std::string>& password) {
  if (password) {
    ::setenv("PAM_AUTHTOK", password->c_str(), 1);
  } else {
    ::unsetenv("PAM_AUTHTOK");
  }
}

// In the child: one pam_authenticate through libpamtest, its PAM code or what went wrong.
std::string authenticate(const char* service, const char* user, int flags = 0) {
  pam_testcase tests[] = {pam_test_flags(PAMTEST_AUTHENTICATE, PAM_SUCCESS, flags)};
  pamtest_conv_data conversation{};
  const pamtest_err err = run_pamtest(service, user, &conversation, tests, nullptr);
  if (err != PAMTEST_ERR_OK && err != PAMTEST_ERR_CASE) return std::string("pamtest: ") + pamtest_strerror(err);
  return std::to_string(tests[0].op_rv);
}

// In the child: what the module said through the conversation, one line per message, and
// what the test does on each message (on the thread of the pass, before it goes on).
struct Conversation {
  std::string transcript;
  std::function<void(std::string_view)> onMessage;
};

const char* styleName(int style) {
  switch (style) {
    case PAM_TEXT_INFO: return "info";
    case PAM_ERROR_MSG: return "error";
    default: return "prompt";
  }
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  *responses = static_cast<pam_response*>(::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (*responses == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const std::string text = messages[i]->msg ? messages[i]->msg : "(null)";
    conversation->transcript += std::string(styleName(messages[i]->msg_style)) + ": " + text + "\n";
    if (conversation->onMessage) conversation->onMessage(text);
  }
  return PAM_SUCCESS;
}

// In the child: the PAM code on a line, then the conversation's transcript.
std::string authenticateConversing(const char* service, int flags = 0,
                                   std::function<void(std::string_view)> onMessage = {}) {
  Conversation conversation{"", std::move(onMessage)};
  pam_testcase tests[] = {pam_test_flags(PAMTEST_AUTHENTICATE, PAM_SUCCESS, flags)};
  const pamtest_err err = _pamtest_conv(service, kUser, converse, &conversation, tests, 1, nullptr);
  if (err != PAMTEST_ERR_OK && err != PAMTEST_ERR_CASE) return std::string("pamtest: ") + pamtest_strerror(err);
  return std::to_string(tests[0].op_rv) + "\n" + conversation.transcript;
}

// In the child: PAM_RHOST and PAM_TTY for pam_set_items to hand to the stack; unset when none.
void setItem(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string thisHostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// pam_wrapper and nss_wrapper set themselves up on first use without a lock: that first use
// must happen before threads race for it. Loading the stack runs no pass.
void warmUpWrappers() {
  ::getpwnam(kUser);
  pam_conv conversation{};
  pam_handle_t* handle = nullptr;
  if (::pam_start(kService, kUser, &conversation, &handle) == PAM_SUCCESS) ::pam_end(handle, PAM_SUCCESS);
}

std::string mountDirOf(pid_t pid) { return "/tmp/pam" + std::to_string(pid); }

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// What mount(2) of a partition node without a file system answers on this kernel: 19
// (ENODEV) without FAT support, as here.
std::string mountErrorFor(const std::string& devNode) {
  TempDir target;
  errno = 0;
  if (::mount(devNode.c_str(), target.path().c_str(), "vfat", 0, nullptr) == 0) {
    ::umount2(target.path().c_str(), MNT_DETACH);
    ADD_FAILURE() << devNode << " mounted unexpectedly";
  }
  return "error during mount : " + std::to_string(errno);
}

const Lines kKeyAndStore = {{kInfo, "path not set, use default instead"}, {kInfo, "Token store is /etc/korvel/tokens"}};
const Lines kNoStickEnd = {{kWarn, "No USB Device found"}, {kErr, "Auth ERROR"}};
const Lines kNoJsonEnd = {{kWarn, "No auth.json file found"}, {kErr, "Auth ERROR"}};

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A block device for the test bed; its parent, if any, is a device added before it. A disk
// with a USB port sits below a USB mass-storage interface there, bound to its driver, as the
// kernel lays out a stick; one with no bus has no ID_BUS, as on a machine without udev.
struct Device {
  std::string name;
  std::string parent;
  const char* devType;
  const char* bus;               // nullptr: no ID_BUS at all, as on a loop device
  const char* fsType = nullptr;  // ID_FS_TYPE, when udev found one
  std::string usbPort = {};
  std::string driver = "usb-storage";
};

using Testbed = std::unique_ptr<UMockdevTestbed, void (*)(gpointer)>;

std::string addOrThrow(UMockdevTestbed* bed, const char* subsystem, const std::string& name, const std::string& parent,
                       std::vector<const char*> properties) {
  properties.push_back(nullptr);
  const char* noAttributes[] = {nullptr};
  gchar* path = umockdev_testbed_add_devicev(bed, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                             const_cast<gchar**>(noAttributes), const_cast<gchar**>(properties.data()));
  if (path == nullptr) throw std::runtime_error("umockdev cannot add " + name);
  std::string out = path;
  g_free(path);
  return out;
}

// port/port:1.0/hostN/targetN:0:0/N:0:0:0/block, the interface bound to driver: where a
// USB stick's disk lies. Returns the block directory, the disk's parent.
std::string addUsbStorage(UMockdevTestbed* bed, const std::string& port, const std::string& driver) {
  static int hosts = 0;
  const std::string n = std::to_string(hosts++), interface = port + ":1.0";
  const std::string usb = addOrThrow(bed, "usb", port, "", {"DEVTYPE", "usb_device"});
  const std::string bound = addOrThrow(bed, "usb", interface, usb, {"DEVTYPE", "usb_interface"});
  const std::string host = addOrThrow(bed, "scsi", "host" + n, bound, {"DEVTYPE", "scsi_host"});
  const std::string target = addOrThrow(bed, "scsi", "target" + n + ":0:0", host, {"DEVTYPE", "scsi_target"});
  const std::string device = addOrThrow(bed, "scsi", n + ":0:0:0", target, {"DEVTYPE", "scsi_device"});
  // Paths the test bed gives start with /sys, which it redirects for the code under test only.
  const std::string sys = umockdev_testbed_get_sys_dir(bed);
  const std::filesystem::path drivers = sys + "/bus/usb/drivers/" + driver;
  std::filesystem::create_directories(drivers);
  std::filesystem::create_directory(sys + device.substr(4) + "/block");
  std::filesystem::create_directory_symlink("../../../../devices/" + port + "/" + interface, drivers / interface);
  return device + "/block";
}

std::string addBlockDevice(UMockdevTestbed* bed, const Device& device, const std::string& parent) {
  std::vector<const char*> properties = {"DEVTYPE", device.devType, "DEVNAME", device.name.c_str()};
  if (device.bus != nullptr) properties.insert(properties.end(), {"ID_BUS", device.bus});
  if (device.fsType != nullptr) properties.insert(properties.end(), {"ID_FS_TYPE", device.fsType});
  const std::string at = device.usbPort.empty() ? parent : addUsbStorage(bed, device.usbPort, device.driver);
  return addOrThrow(bed, "block", device.name, at, properties);
}

// In the child: a fresh umockdev test bed with the devices, for as long as it lives. The test
// bed and GLib start threads, and the parent must have none when it forks (sandbox.cpp), so
// the fixture only lists the devices and each child makes its own. The child fails, and with
// it the case, when the bed does not take effect: the pass would see the host's devices.
Testbed mockDevices(const std::vector<Device>& devices) {
  Testbed testbed(umockdev_testbed_new(), g_object_unref);
  if (!umockdev_in_mock_environment()) throw std::runtime_error("not running under umockdev-wrapper");
  std::map<std::string, std::string> syspaths;
  for (const auto& device : devices)
    syspaths[device.name] =
        addBlockDevice(testbed.get(), device, device.parent.empty() ? "" : syspaths.at(device.parent));
  return testbed;
}

class PamStack : public ::testing::Test {
 protected:
  static constexpr const char* kPartitions[] = {"/dev/sdzz1", "/dev/sdzz2"};

  void SetUp() override {
    if (!IsRoot()) SKIP_OR_FAIL_IN_CI(kNeedsRoot);
  }

  // Block devices that are no USB partition: the pass must not say a word about them.
  void addPassedOverDevices() {
    devices_.push_back({"vdzz1", "", "partition", "ata"});
    devices_.push_back({"sdzy", "", "disk", "usb", nullptr, "1-8"});  // a USB disk without partitions
    devices_.push_back({"sdzx1", "", "partition", "USB", nullptr, "1-9"});
  }

  // One USB disk with the two partitions of kPartitions.
  void addUsbStick() {
    devices_.push_back({"sdzz", "", "disk", "usb", nullptr, "1-1"});
    devices_.push_back({"sdzz1", "sdzz", "partition", "usb"});
    devices_.push_back({"sdzz2", "sdzz", "partition", "usb"});
  }

  // Runs body in the sandbox with the devices added so far.
  Outcome run(const std::function<std::string()>& body, Logger logger = Logger::Datagram) const {
    return runOnBed([&body](UMockdevTestbed*) { return body(); }, logger);
  }

  // The same, for a body that adds devices while it runs.
  Outcome runOnBed(const std::function<std::string(UMockdevTestbed*)>& body, Logger logger = Logger::Datagram) const {
    return sandbox_.Run(
        [this, &body] {
          const Testbed testbed = mockDevices(devices_);
          std::optional<testsupport::PassService> service;
          if (withService_) service.emplace(TOVRA_PASS_SERVICE);
          return body(testbed.get());
        },
        logger);
  }

  void installDefaultKey() const { sandbox_.InstallPublicKey(sandbox_.KorvelDir() + "/public.pem"); }
  std::string tokenFile() const { return sandbox_.KorvelDir() + "/tokens"; }

  // The records of one pass over addUsbStick() when no partition can be mounted.
  Lines unmountablePass(pid_t pid) const { return unmountablePass(pid, {kPartitions[0], kPartitions[1]}); }

  static Lines unmountablePass(pid_t pid, const std::vector<std::string>& nodes) {
    Lines lines = kKeyAndStore;
    for (const std::string& node : nodes) {
      const std::string error = mountErrorFor(node);
      lines = lines + Lines{{kInfo, "Looking into " + node + " for json files"},
                            {kInfo, "About to mount " + node + " into " + mountDirOf(pid)},
                            {kErr, "Error during mount : " + error},
                            {kErr, "Error : " + error}};
    }
    return lines + kNoJsonEnd;
  }

  Sandbox sandbox_;
  std::vector<Device> devices_;
  bool withService_ = true;  // the pass service runs in the sandbox, as on an installed machine
};

struct EarlyCase {
  const char* name;
  const char* user;
  std::optional<std::string> password;
  int code;
};

TEST_F(PamStack, UserAndPasswordAreCheckedBeforeAnyPass) {
  installDefaultKey();
  addUsbStick();
  const EarlyCase cases[] = {
      {"no user name", nullptr, "secret", PAM_USER_UNKNOWN},
      {"a user the database does not know", "mallory", "secret", PAM_USER_UNKNOWN},
      {"an entry larger than the lookup buffer", kOversizedUser, "secret", PAM_USER_UNKNOWN},
      {"no password", kUser, std::nullopt, PAM_AUTHINFO_UNAVAIL},
      {"an empty password", kUser, "", PAM_AUTHINFO_UNAVAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run([&c] {
      setPassword(c.password);
      return authenticate(kService, c.user);
    });
    EXPECT_EQ(outcome.result, std::to_string(c.code));
    EXPECT_EQ(outcome.records, std::vector<Record>{});
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(exists(tokenFile()));
  }
}

struct NoStickCase {
  const char* name;
  const char* service;
  int flags;
  Logger logger;
  Lines first = {};
};

const Lines kIgnoredArguments = {{kErr, "Ignoring unknown module argument use_first_pass"},
                                 {kErr, "Ignoring unknown module argument token_store=/x"},
                                 {kErr, "Ignoring module argument wait=0: SECONDS must be 1 to 120"}};

// Arguments the module does not take, PAM_SILENT and the kind of logger socket change nothing
// of the answer or the standard output; the arguments are named once each in the log; without
// a logger the records are lost, and only they.
TEST_F(PamStack, NoStickFailsAndLeavesAnEmptyTokenFile) {
  installDefaultKey();
  addPassedOverDevices();
  const NoStickCase cases[] = {
      {"plain", kService, 0, Logger::Datagram},
      {"PAM_SILENT", kService, PAM_SILENT, Logger::Datagram},
      {"arguments it does not take", kServiceWithArgs, 0, Logger::Datagram, kIgnoredArguments},
      {"a stream logger", kService, 0, Logger::Stream},
      {"no logger", kService, 0, Logger::Down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tokenFile().c_str());
    const Outcome outcome = run(
        [&c] {
          setPassword("secret");
          return authenticate(c.service, kUser, c.flags);
        },
        c.logger);
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    EXPECT_EQ(outcome.out, "No USB Device found\nAuth Error\n");
    const Lines expected = c.logger == Logger::Down ? Lines{} : c.first + kKeyAndStore + kNoStickEnd;
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, expected));
    struct stat status {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);  // the child runs with umask 0
  }
}

// A disk image attached as a loop device is on no bus: its partition is never looked into, and
// the pass ends as with no stick at all.
TEST_F(PamStack, ALoopPartitionIsNeverExamined) {
  installDefaultKey();
  devices_.push_back({"loop0", "", "disk", nullptr});
  devices_.push_back({"loop0p1", "loop0", "partition", nullptr});
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.out, "No USB Device found\nAuth Error\n");
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, kKeyAndStore + kNoStickEnd));
}

// Where the pass service is absent (not installed, a chroot) the module says so once and runs
// the pass itself, with today's records after that one; a socket that no service answers on is
// an "Auth Error" with a record, never a quiet pass in the host.
TEST_F(PamStack, PassServiceAbsentOrUnreachable) {
  installDefaultKey();
  addPassedOverDevices();
  withService_ = false;
  struct Case {
    const char* name;
    bool deadSocket;
    Lines records;
    const char* out;
  };
  const Case cases[] = {
      {"absent", false,
       Lines{{kWarn, "Pass service /run/tovra/pass.socket absent, the pass runs in this process"}} + kKeyAndStore +
           kNoStickEnd,
       "No USB Device found\nAuth Error\n"},
      {"no one listening",
       true,
       {{kErr, "Pass service unreachable : connect /run/tovra/pass.socket: connection refused"}, {kErr, "Auth ERROR"}},
       "Auth Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run([&c] {
      if (c.deadSocket) {
        const commons::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ::strncpy(address.sun_path, testsupport::kPassSocket, sizeof address.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
          throw std::runtime_error("bind");
      }
      setPassword("secret");
      return authenticate(kService, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, c.records));
    EXPECT_EQ(outcome.out, c.out);
  }
}

// A host may run with standard output closed; the token file then must not take descriptor 1
// and receive the pass's output lines over its recorded tokens.
TEST_F(PamStack, ClosedStandardOutputNeverReachesTheTokenFile) {
  installDefaultKey();
  addPassedOverDevices();
  const std::string tokens = "first-used-token\nsecond-used-token\n";
  WriteFile(tokenFile(), tokens);
  // The pass itself: a PAM stack would hold descriptors of its own and hide the fault.
  const Outcome outcome = run([] {
    ::close(STDOUT_FILENO);
    return std::to_string(tovra::pamAuthenticate(kUser, "secret"));
  });
  EXPECT_EQ(outcome.result, std::to_string(tovra::AuthError));
  EXPECT_EQ(ReadFile(tokenFile()), tokens);
}

TEST_F(PamStack, MissingKeyFailsAtOnceWithoutTouchingTheTokenFile) {
  addUsbStick();
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, {{kInfo, "path not set, use default instead"},
                                                     {kCrit, "Unable to load public key :..."}}));
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(exists(tokenFile()));
}

struct KeyFileCase {
  const char* config;
  const char* keyFile;  // in /etc/korvel
  std::string choice;
  bool loads;
};

TEST_F(PamStack, KeyFileComesFromTheConfigurationOrTheDefault) {
  const KeyFileCase cases[] = {
      {"PUBLIC_KEY=/etc/korvel/other.pem\n", "other.pem", "Load public key /etc/korvel/other.pem", true},
      {"PUBLIC_KEY=/etc/korvel/absent.pem\n", "public.pem",
       "/etc/korvel/absent.pem doesn't exists, use default instead", true},
      {"PUBLIC_KEY=\n", "public.pem", " doesn't exists, use default instead", true},
      {"PUBLIC_KEY=/etc/korvel\n", "public.pem", "Load public key /etc/korvel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::filesystem::remove_all(sandbox_.KorvelDir());
    std::filesystem::create_directory(sandbox_.KorvelDir());
    sandbox_.WriteConfig(c.config);
    sandbox_.InstallPublicKey(sandbox_.KorvelDir() + "/" + c.keyFile);
    const Outcome outcome = run([] {
      setPassword("secret");
      return authenticate(kService, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    const Lines rest = c.loads ? Lines{{kInfo, "Token store is /etc/korvel/tokens"}} + kNoStickEnd
                               : Lines{{kCrit, "Unable to load public key :..."}};
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, Lines{{kInfo, c.choice}} + rest));
  }
}

// A key file that someone besides root may write is refused, and the record says why.
TEST_F(PamStack, KeyFileWritableByOthersIsRefusedByName) {
  const std::string key = sandbox_.KorvelDir() + "/public.pem";
  sandbox_.InstallPublicKey(key);
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(
      outcome.records,
      RecordsOf(outcome.pid, Lines{{kInfo, "path not set, use default instead"},
                                   {kErr, "Public key /etc/korvel/public.pem refused : writable by group or others"},
                                   {kCrit, "Unable to load public key :..."}}));
}

// The keyring is read at every pass, from PUBLIC_KEY_DIR or the default: a file passed over is
// named in one record, a key taken only in a debug record; set empty, it is not read at all.
TEST_F(PamStack, KeyringIsReadAtEveryPassAndEachFilePassedOverIsNamed) {
  installDefaultKey();
  addPassedOverDevices();
  testsupport::SigningKey newKey;
  const std::string print = commons::KeyFingerprint(*newKey.Public());
  for (const char* dir : {"keys.d", "other.d"}) {
    std::filesystem::create_directory(sandbox_.KorvelDir() + "/" + dir);
    WriteFile(sandbox_.KorvelDir() + "/" + dir + "/new.pem", newKey.PublicPem());
    WriteFile(sandbox_.KorvelDir() + "/" + dir + "/old.pem", "no key in here\n");
  }
  const struct {
    const char* config;
    const char* service;
    Lines keyring;
  } cases[] = {
      {"", kService, {{kWarn, "Skip keyring file /etc/korvel/keys.d/old.pem : error when loading public key"}}},
      {"PUBLIC_KEY_DIR = /etc/korvel/other.d\n",
       kServiceDebug,
       {{kWarn, "Skip keyring file /etc/korvel/other.d/old.pem : error when loading public key"},
        {kDebug, "Keyring key " + print + " : /etc/korvel/other.d/new.pem"}}},
      {"PUBLIC_KEY_DIR =\n", kService, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    sandbox_.WriteConfig(c.config);
    const Outcome outcome = run([&c] {
      setPassword("secret");
      return authenticate(c.service, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    EXPECT_EQ(outcome.out, "No USB Device found\nAuth Error\n");
    // Of the debug records, only the keyring's are compared.
    std::vector<Record> records = outcome.records;
    const std::vector<Record> expected = RecordsOf(outcome.pid, kKeyAndStore + c.keyring + kNoStickEnd);
    std::erase_if(records, [&](const Record& r) {
      return r.priority == kDebug && std::find(expected.begin(), expected.end(), r) == expected.end();
    });
    EXPECT_EQ(records, expected);
  }
}

TEST_F(PamStack, TokenStoreThatCannotBeOpenedOrReadFailsAtOnce) {
  installDefaultKey();
  addUsbStick();
  struct Case {
    const char* name;
    const char* config;
    std::string storeLine;
    std::string critical;
  };
  // A token file the store refuses, and the store's own words for it.
  WriteFile(tokenFile(), std::string(70000, 't') + "\n");
  commons::UniqueFd stored(::open(tokenFile().c_str(), O_RDWR | O_CLOEXEC));
  auto refused = commons::TokenStore::NewTokenStore(stored.get());
  ASSERT_FALSE(refused.has_value());
  const Case cases[] = {
      {"empty TOKEN_STORE", "TOKEN_STORE=\n", "Token store is ",
       "error when opening token store file : open : no such file or directory"},
      {"a line too long", "", "Token store is /etc/korvel/tokens",
       "error when loading token store file : " + refused.error().message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.WriteConfig(c.config);
    const Outcome outcome = run([] {
      setPassword("secret");
      return authenticate(kService, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    EXPECT_EQ(outcome.records,
              RecordsOf(outcome.pid,
                        {{kInfo, "path not set, use default instead"}, {kInfo, c.storeLine}, {kCrit, c.critical}}));
    EXPECT_EQ(outcome.out, "");
  }
}

// In the child: the USB partitions as libudev's enumerator lists every block device whose
// ID_BUS is "usb", the way the pass listed them before it looked from the USB side.
std::vector<std::string> enumeratedUsbPartitions() {
  std::vector<std::string> nodes;
  UdevPtr context(udev_new());
  UdevEnumeratePtr enumerate(udev_enumerate_new(context.get()));
  udev_enumerate_add_match_subsystem(enumerate.get(), "block");
  udev_enumerate_add_match_property(enumerate.get(), "ID_BUS", "usb");
  udev_enumerate_scan_devices(enumerate.get());
  for (udev_list_entry* e = udev_enumerate_get_list_entry(enumerate.get()); e; e = udev_list_entry_get_next(e)) {
    UdevDevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e)));
    if (device && std::string_view(udev_device_get_devtype(device.get())) == "partition")
      nodes.push_back(udev_device_get_devnode(device.get()));
  }
  return nodes;
}

struct ListingCase {
  const char* name;
  bool usbSideReadable;
  std::vector<std::string> examined;  // the partitions the pass looks into, in its order
};

// The pass looks into the partitions libudev's enumerator gives, in its order (by device path,
// which is neither the order of the names nor of the plugging), however many other devices
// the machine has: sticks below usb-storage, uas and a usb-storage subdriver, a stick without
// udev's properties (left out, as libudev leaves it out), and the devices of no stick. When
// the USB side cannot be read, every block device is left to libudev, with the same result.
TEST_F(PamStack, PassListsTheDevicesOfLibudevsEnumeratorInItsOrder) {
  installDefaultKey();
  devices_ = {{"sdzc", "", "disk", "usb", nullptr, "1-2"},
              {"sdzc1", "sdzc", "partition", "usb"},
              {"sdzb", "", "disk", "usb", nullptr, "1-10", "uas"},
              {"sdzb2", "sdzb", "partition", "usb"},
              {"sdzb1", "sdzb", "partition", "usb"},
              {"sdza", "", "disk", "usb", nullptr, "2-1", "ums-realtek"},
              {"sdza1", "sdza", "partition", "usb"},
              {"sdzd", "", "disk", nullptr, nullptr, "1-3"},
              {"sdzd1", "sdzd", "partition", nullptr}};
  addPassedOverDevices();
  const std::vector<std::string> order = {"/dev/sdzb1", "/dev/sdzb2", "/dev/sdzc1", "/dev/sdza1"};
  const ListingCase cases[] = {{"from the USB side", true, order}, {"USB side unreadable", false, order}};
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runOnBed([&c](UMockdevTestbed* bed) {
      if (!c.usbSideReadable) {
        const std::string drivers = std::string(umockdev_testbed_get_sys_dir(bed)) + "/bus/usb/drivers";
        std::filesystem::remove_all(drivers);
        WriteFile(drivers, "");
      }
      std::string listed;
      for (const std::string& node : enumeratedUsbPartitions()) listed += node + "\n";
      setPassword("secret");
      return listed + authenticate(kService, kUser);
    });
    std::string listed;
    for (const std::string& node : c.examined) listed += node + "\n";
    EXPECT_EQ(outcome.result, listed + std::to_string(PAM_AUTH_ERR));
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid, c.examined)));
  }
}

// Without udev no device has properties, and the pass finds no stick, as it always did there.
TEST_F(PamStack, SticksWithoutUdevPropertiesAreNotLookedInto) {
  installDefaultKey();
  devices_ = {{"sdzd", "", "disk", nullptr, nullptr, "1-3"}, {"sdzd1", "sdzd", "partition", nullptr}};
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, kKeyAndStore + kNoStickEnd));
}

TEST_F(PamStack, EveryUsbPartitionIsTriedAndItsMountDirectoryRemoved) {
  installDefaultKey();
  addPassedOverDevices();
  addUsbStick();
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid)));
  EXPECT_EQ(outcome.out, "No auth.json file found\nAuth Error\n");
  EXPECT_FALSE(exists(mountDirOf(outcome.pid)));
}

// A stick whose file system udev names and FILESYSTEMS leaves out is named and never mounted;
// a name in FILESYSTEMS that is no stick file system is named at every pass.
TEST_F(PamStack, AStickWhoseFileSystemIsNotAllowedIsNamedAndNotMounted) {
  installDefaultKey();
  const struct {
    const char* config;
    const char* fsType;
    Lines ignored;
  } cases[] = {
      {"", "exfat", {}},
      {"FILESYSTEMS = exfat\n", "vfat", {}},
      {"FILESYSTEMS = vfat,ntfs\n", "exfat", {{kErr, "Ignoring unknown file system ntfs in FILESYSTEMS"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    sandbox_.WriteConfig(c.config);
    devices_ = {{"sdzz", "", "disk", "usb", nullptr, "1-1"}, {"sdzz1", "sdzz", "partition", "usb", c.fsType}};
    const Outcome outcome = run([] {
      setPassword("secret");
      return authenticate(kService, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    const std::string error = std::string("mount /dev/sdzz1: ") + c.fsType + " not allowed (FILESYSTEMS)";
    const Lines pass = {{kInfo, "Looking into /dev/sdzz1 for json files"},
                        {kInfo, "About to mount /dev/sdzz1 into " + mountDirOf(outcome.pid)},
                        {kErr, "Error during mount : " + error},
                        {kErr, "Error : " + error}};
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, kKeyAndStore + c.ignored + pass + kNoJsonEnd));
  }
}

// The pass mounts nowhere in /tmp, so whoever makes a directory of the name it goes by (any
// user may, in /tmp, for every pid to come) neither fails a login nor has it touched.
TEST_F(PamStack, DirectoryPlantedAtThePassNameChangesNothing) {
  installDefaultKey();
  addUsbStick();
  const Outcome outcome = run([] {
    const std::string dir = mountDirOf(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) return std::string("cannot plant the directory");
    WriteFile(dir + "/mine", "kept");
    setPassword("secret");
    return authenticate(kService, kUser);
  });
  const std::string dir = mountDirOf(outcome.pid);
  const auto kept = ReadFile(dir + "/mine");
  ::unlink((dir + "/mine").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid)));
  EXPECT_EQ(outcome.out, "No auth.json file found\nAuth Error\n");
  EXPECT_EQ(kept, "kept");
}

// Some hosts authenticate on several threads. The passes share one name and the module's
// state, so each must run whole before the next: interleaved, their records would mix.
TEST_F(PamStack, ConcurrentCallsInOneProcessTakeTurns) {
  installDefaultKey();
  addUsbStick();
  constexpr int kThreads = 4;
  const Outcome outcome = run([] {
    setPassword("secret");
    warmUpWrappers();
    std::vector<std::string> codes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&codes, i] { codes[i] = authenticate(kService, kUser); });
    for (auto& thread : threads) thread.join();
    std::string all;
    for (const auto& code : codes) all += code + " ";
    return all;
  });
  const std::string seven = std::to_string(PAM_AUTH_ERR) + " ";
  EXPECT_EQ(outcome.result, seven + seven + seven + seven);
  Lines expected, onePass = unmountablePass(outcome.pid);
  std::string out;
  for (int i = 0; i < kThreads; ++i) {
    expected = expected + onePass;
    out += "No auth.json file found\nAuth Error\n";
  }
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, expected));
  EXPECT_EQ(outcome.out, out);
  EXPECT_FALSE(exists(mountDirOf(outcome.pid)));
}

// --- module arguments ---------------------------------------------------------------------

struct RemoteCase {
  const char* host;  // the host program and how it was reached
  std::optional<std::string> rhost;
  std::optional<std::string> tty;
  // nullptr: local; "": refused for a sign of the network; else refused for want of evidence
  // of a local session, for this reason.
  const char* refusal;
  const char* env = nullptr;     // NAME=VALUE in the host's process environment
  const char* pamEnv = nullptr;  // NAME=VALUE in the PAM environment
};

// In the child: one pam_authenticate on a handle whose PAM environment holds pamEnv.
std::string authenticateWithPamEnv(const char* service, const char* pamEnv) {
  const pam_conv none{};
  pam_handle_t* pamh = nullptr;
  if (::pam_start(service, kUser, &none, &pamh) != PAM_SUCCESS) return "pam_start failed";
  if (::pam_putenv(pamh, pamEnv) != PAM_SUCCESS) return "pam_putenv failed";
  pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
  pamtest_conv_data conversation{};
  const pamtest_err err = run_pamtest(service, kUser, &conversation, tests, pamh);
  if (err != PAMTEST_ERR_OK && err != PAMTEST_ERR_CASE) return std::string("pamtest: ") + pamtest_strerror(err);
  return std::to_string(tests[0].op_rv);
}

constexpr const char* kNoEvidence =
    "no evidence of a local session: no logind session, and PAM_TTY is neither a virtual console nor a local display";
constexpr const char* kInTmux = "TMUX set: a terminal multiplexer's session, which may be attached from anywhere";

// The items as each host program sets them while it authenticates, on a machine without
// logind: only a console or a local display shows a local session. A refused transaction gets
// its two lines and nothing else: no key, no token file, no mount; a local one runs the pass
// over the stick as usual.
TEST_F(PamStack, DenyRemoteRefusesWhatCameFromTheNetwork) {
  installDefaultKey();
  addUsbStick();
  const std::string self = thisHostName();
  const RemoteCase cases[] = {
      {"sshd, client by address", "192.0.2.7", "ssh", ""},
      {"sshd, client by name", "client.example.org", "ssh", ""},
      {"sshd, from this machine", "::1", "ssh", ""},
      {"sshd of older builds", "127.0.0.1", "NODEVssh", ""},
      {"login -h, from telnetd", "192.0.2.7", "pts/3", ""},
      {"gdm, XDMCP display", "xterm7.example.org", "xterm7.example.org:0", ""},
      {"login on a console", std::nullopt, "tty1", nullptr},
      {"login -h with this machine's name", self, "pts/3", kNoEvidence},
      {"a console, with this machine's name", self, "tty1", nullptr},
      {"su in a terminal", std::nullopt, "pts/0", kNoEvidence},
      // ssh -T, then su with pipes: no terminal, no utmp record, nothing that shows a place.
      {"su without a terminal", std::nullopt, std::nullopt, kNoEvidence},
      {"sudo with pam_rhost", self, "/dev/pts/0", kNoEvidence},
      {"gdm, Wayland", std::nullopt, "/dev/tty2", nullptr},
      {"gdm, X11", std::nullopt, ":0", nullptr},
      {"an empty PAM_RHOST", "", "tty1", nullptr},
      {"localhost in capitals", "LocalHost", "pts/1", kNoEvidence},
      {"localhost in capitals, on a display", "LocalHost", ":1", nullptr},
      {"a serial console", std::nullopt, "ttyS0", kNoEvidence},
      // Other spellings of the loopback address are the loopback too; a zone names a link of
      // the network.
      {"IPv4-mapped loopback in hexadecimal", "::ffff:7f00:1", "tty1", nullptr},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", "tty1", nullptr},
      {"compressed IPv6 loopback", "0::1", "tty1", nullptr},
      {"IPv6 loopback written out", "0000:0000:0000:0000:0000:0000:0000:0001", "tty1", nullptr},
      {"a link-local address with its zone", "fe80::1%eth0", "tty1", ""},
      {"the loopback with a zone", "::1%lo", "tty1", ""},
      {"an IPv4-mapped address of the network", "::ffff:192.0.2.7", "tty1", ""},
      // tmux and screen sessions may be attached from anywhere.
      {"su in tmux", std::nullopt, "tty1", kInTmux, "TMUX=/tmp/tmux-1000/default,4242,0"},
      {"su in screen", std::nullopt, ":0",
       "STY set: a terminal multiplexer's session, which may be attached from anywhere", "STY=4242.pts-0.kiosk"},
      {"TMUX in the PAM environment", std::nullopt, "tty1", kInTmux, nullptr, "TMUX=/tmp/tmux-1000/default,4242,0"},
      {"TMUX set empty", std::nullopt, "tty1", kInTmux, "TMUX="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ::unlink(tokenFile().c_str());
    const Outcome outcome = run([&c] {
      setPassword("secret");
      setItem("PAM_RHOST", c.rhost);
      setItem("PAM_TTY", c.tty);
      if (c.env) ::putenv(const_cast<char*>(c.env));
      return c.pamEnv ? authenticateWithPamEnv(kServiceDenyRemote, c.pamEnv) : authenticate(kServiceDenyRemote, kUser);
    });
    EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
    if (c.refusal) {
      std::string record =
          "Remote login refused (PAM_RHOST \"" + c.rhost.value_or("") + "\", PAM_TTY \"" + c.tty.value_or("") + "\")";
      if (*c.refusal) record = record + " : " + c.refusal;
      EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, {{kWarn, record}, {kErr, "Auth ERROR"}}));
      EXPECT_EQ(outcome.out, "Remote login refused\nAuth Error\n");
      EXPECT_FALSE(exists(tokenFile()));
    } else {
      EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid)));
      EXPECT_EQ(outcome.out, "No auth.json file found\nAuth Error\n");
    }
  }
}

struct ConversationCase {
  const char* name;
  const char* service;
  int flags;
  bool stick;
  std::string transcript;  // the PAM code, then the messages
  std::string out;
};

// With conv every outcome line is a message, refusals as errors; PAM_SILENT silences them;
// the records stay the same either way.
TEST_F(PamStack, ConvSpeaksThroughTheConversationUnlessSilent) {
  installDefaultKey();
  const std::string seven = std::to_string(PAM_AUTH_ERR) + "\n";
  const ConversationCase cases[] = {
      {"no stick", kServiceConv, 0, false, seven + "error: No USB Device found\nerror: Auth Error\n", ""},
      {"no stick, PAM_SILENT", kServiceConv, PAM_SILENT, false, seven, ""},
      {"a stick without an envelope", kServiceConv, 0, true,
       seven + "error: No auth.json file found\nerror: Auth Error\n", ""},
      {"without conv", kService, 0, false, seven, "No USB Device found\nAuth Error\n"},
      {"without conv, PAM_SILENT", kService, PAM_SILENT, false, seven, "No USB Device found\nAuth Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    if (c.stick) addUsbStick();
    const Outcome outcome = run([&c] {
      setPassword("secret");
      return authenticateConversing(c.service, c.flags);
    });
    EXPECT_EQ(outcome.result, c.transcript);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.records,
              RecordsOf(outcome.pid, c.stick ? unmountablePass(outcome.pid) : kKeyAndStore + kNoStickEnd));
  }
}

TEST_F(PamStack, DenyRemoteWithConvRefusesThroughTheConversation) {
  installDefaultKey();
  const Outcome outcome = run([] {
    setPassword("secret");
    setItem("PAM_RHOST", "192.0.2.7");
    setItem("PAM_TTY", "ssh");
    return authenticateConversing(kServiceDenyRemoteConv);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR) + "\nerror: Remote login refused\nerror: Auth Error\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.records,
            RecordsOf(outcome.pid, {{kWarn, R"(Remote login refused (PAM_RHOST "192.0.2.7", PAM_TTY "ssh"))"},
                                    {kErr, "Auth ERROR"}}));
}

// One record per step, the user's name but never the password.
TEST_F(PamStack, DebugAddsOneRecordPerStep) {
  installDefaultKey();
  addPassedOverDevices();
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticate(kServiceDebug, kUser);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(outcome.out, "No USB Device found\nAuth Error\n");
  EXPECT_EQ(outcome.records,
            RecordsOf(outcome.pid, {{kDebug, "Module arguments: deny_remote off, conv off, wait 0, debug on"},
                                    {kDebug, "User alice exists"},
                                    {kDebug, "Configuration read from /etc/security/pam_tovra.conf"},
                                    {kInfo, "path not set, use default instead"},
                                    {kDebug, "Public key loaded"},
                                    {kInfo, "Token store is /etc/korvel/tokens"},
                                    {kDebug, "Token store loaded"},
                                    {kDebug, "USB block devices listed: 1"},
                                    {kWarn, "No USB Device found"},
                                    {kErr, "Auth ERROR"}}));
}

// Adds a USB partition (and its disk) to the running test bed, as udev would announce it.
void plugUsbPartition(UMockdevTestbed* bed, const char* disk, const char* partition) {
  const std::string parent = addBlockDevice(bed, {disk, "", "disk", "usb", nullptr, "3-1"}, "");
  addBlockDevice(bed, {partition, disk, "partition", "usb"}, parent);
}

const std::string kInsert = "Insert your USB stick";

// The stick arrives while the module waits: the test plugs it when the module asks for it.
TEST_F(PamStack, WaitTakesAStickPluggedInWhileWaiting) {
  installDefaultKey();
  addPassedOverDevices();
  const Outcome outcome = runOnBed([](UMockdevTestbed* bed) {
    setPassword("secret");
    return authenticateConversing(kServiceWait, 0, [bed](std::string_view message) {
      if (message == kInsert) plugUsbPartition(bed, "sdzw", "sdzw1");
    });
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR) + "\ninfo: " + kInsert +
                                "\nerror: No auth.json file found\nerror: Auth Error\n");
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid, {"/dev/sdzw1"})));
}

TEST_F(PamStack, WaitSaysNothingWhenAStickIsThere) {
  installDefaultKey();
  addUsbStick();
  const Outcome outcome = run([] {
    setPassword("secret");
    return authenticateConversing(kServiceWait);
  });
  EXPECT_EQ(outcome.result, std::to_string(PAM_AUTH_ERR) + "\nerror: No auth.json file found\nerror: Auth Error\n");
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, unmountablePass(outcome.pid)));
}

// Partitions on other buses and a USB disk without partitions do not end the wait; after it
// the pass reports as it does without waiting.
TEST_F(PamStack, WaitGivesUpAfterItsTimeWithTheUsualLines) {
  installDefaultKey();
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = runOnBed([](UMockdevTestbed* bed) {
    setPassword("secret");
    return authenticateConversing(kServiceWait, 0, [bed](std::string_view message) {
      if (message != kInsert) return;
      umockdev_testbed_add_device(bed, "block", "vdzw1", nullptr, nullptr, "DEVTYPE", "partition", "ID_BUS", "ata",
                                  "DEVNAME", "vdzw1", nullptr);
      addBlockDevice(bed, {"sdzv", "", "disk", "usb", nullptr, "3-2"}, "");
    });
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(kWaitSeconds));
  EXPECT_EQ(outcome.result,
            std::to_string(PAM_AUTH_ERR) + "\ninfo: " + kInsert + "\nerror: No USB Device found\nerror: Auth Error\n");
  EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, kKeyAndStore + kNoStickEnd));
}

// A login that waits for a stick holds nothing another login of the same process needs: the
// other login runs whole during the wait, and only then plugs the stick that ends it.
TEST_F(PamStack, WaitingLoginHoldsNothingAnotherLoginNeeds) {
  installDefaultKey();
  const Outcome outcome = runOnBed([](UMockdevTestbed* bed) {
    setPassword("secret");
    warmUpWrappers();
    std::string otherCode;
    std::thread other;
    const std::string waiting = authenticateConversing(kServiceWait, 0, [&](std::string_view message) {
      if (message != kInsert) return;
      other = std::thread([&otherCode, bed] {
        otherCode = authenticate(kService, kUser);
        plugUsbPartition(bed, "sdzw", "sdzw1");
      });
    });
    if (other.joinable()) other.join();
    return "other " + otherCode + "\nwaiting " + waiting;
  });
  EXPECT_EQ(outcome.result, "other " + std::to_string(PAM_AUTH_ERR) + "\nwaiting " + std::to_string(PAM_AUTH_ERR) +
                                "\ninfo: " + kInsert + "\nerror: No auth.json file found\nerror: Auth Error\n");
  EXPECT_EQ(outcome.out, "No USB Device found\nAuth Error\n");  // the other login's, on standard output
}

}  // namespace
}  // namespace tovra
