// Passwords against a real Secret Service: a private session bus with its own keyring daemon,
// unlocked with a test password, in a scratch home, so the user's own keyring is never touched.
#include "engine/KWBassUtils.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts `argv` with its stdin and stdout on pipes; returns the pid.
pid_t spawn(std::vector<std::string> argv, int* stdinFd, int* stdoutFd) {
    int in[2], out[2];
    // On failure the descriptors stay unset, so a caller has to check the pid before it uses them.
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child drops its own copy of the stdin write end too; otherwise it would never see
        // end of input when the parent closes its side.
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        // The pointers refer into `argv`, which was passed by value and so lives until the exec;
        // execvp needs the closing null.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the exec failed. `_exit` skips the exit handlers and stdio buffers
        // copied from the parent, which still gets a valid pid and notices only through end of
        // file on stdout.
        _exit(127);
    }
    close(in[0]);
    // With the parent's write end gone, a read returns end of file once the child exits instead of
    // blocking.
    close(out[1]);
    *stdinFd = in[1];
    *stdoutFd = out[0];
    return pid;
}

// Runs once around all tests of the program. The order in SetUp matters: the daemons inherit the
// environment at their fork, so the scratch paths come before the bus, and the bus address before
// the keyring daemon.
class SecretServiceSession : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("kw-keyring-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_ / "runtime");
        std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);

        int in, out;
        // `--nofork` keeps the spawned pid that of the daemon itself, so TearDown can signal it;
        // the address arrives on descriptor 1, the pipe.
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, &in, &out);
        ASSERT_GT(bus_, 0);
        close(in);
        std::string address;
        // Read bytewise up to the newline; a bus that fails to start gives end of file and an
        // empty address.
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
        close(out);
        ASSERT_FALSE(address.empty()) << "no session bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &in, &out);
        ASSERT_GT(keyring_, 0);
        static const char kPassword[] = "kw-test-password";
        // The terminating null is left out: 17 bytes of array, 16 written.
        ASSERT_EQ(write(in, kPassword, sizeof kPassword - 1), ssize_t(sizeof kPassword - 1));
        // The daemon reads the password up to end of input, so this close completes the unlock.
        close(in);
        close(out);
        ASSERT_TRUE(waitForSecretService()) << "the keyring daemon did not come up";
    }

    void TearDown() override {
        secret_service_disconnect();
        // The keyring goes before the bus it is connected to. Skipping pids of 0 or less is
        // essential: `kill(-1, ...)` would signal every process the user may signal. Waiting for
        // each exit keeps the daemons from writing into the directory while it is removed.
        for (pid_t pid : {keyring_, bus_}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(home_);
    }

private:
    static bool waitForSecretService() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        bool up = false;
        // At most 200 pauses of 50 ms, about 10 seconds, plus the time of the calls, each limited
        // to 1000 ms.
        for (int i = 0; i < 200 && !up; ++i) {
            // Asking for the owner does not start the service, unlike a call to the name itself. A
            // failed call gives no reply and counts as not up yet.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
                nullptr, nullptr);
            if (reply) {
                gboolean owned = FALSE;
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
                up = owned;
            }
            if (!up) usleep(50000);
        }
        g_object_unref(bus);
        return up;
    }

    std::filesystem::path home_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

// Registered during static initialization, before the tests run; GoogleTest takes ownership and
// deletes it.
[[maybe_unused]] auto* const gSession = ::testing::AddGlobalTestEnvironment(new SecretServiceSession);

TEST(KWBassUtilsKeychain, AddGetRemoveGet) {
    const std::string service = "kw.test.stream", account = "listener@example.org";
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, account), "");
    // The password holds two-byte UTF-8 letters, 12 bytes for 10 characters, so it must come back
    // byte for byte.
    KWBassUtils::addKeychainServiceName(service, account, "s3cret \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, account), "s3cret \xC3\xA9t\xC3\xA9");
    // Service and account together name the item.
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, "other"), "");
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName("kw.test.other", account), "");
    KWBassUtils::removeKeychainServiceName(service, account);
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, account), "");
    KWBassUtils::removeKeychainServiceName(service, account);  // absent: nothing happens
}

TEST(KWBassUtilsKeychain, AddingAnExistingItemUpdatesItsPassword) {
    const std::string service = "kw.test.update", account = "a";
    KWBassUtils::addKeychainServiceName(service, account, "old");
    // A second account under the same service shows that the update and the later removal match on
    // the account as well.
    KWBassUtils::addKeychainServiceName(service, "b", "other account");
    KWBassUtils::addKeychainServiceName(service, account, "new");
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, account), "new");
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, "b"), "other account");
    KWBassUtils::removeKeychainServiceName(service, account);
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, account), "");
    EXPECT_EQ(KWBassUtils::getKeychainPasswordForServiceName(service, "b"), "other account");
    KWBassUtils::removeKeychainServiceName(service, "b");
}

}  // namespace
