// A copy is no more open than its source, on every road (over SSH both ways, to and from a
// listener, over TCP streams to a listener and from the far side of SSH): each file and folder
// arrives with its source's permission bits less the receiving side's umask, never with setuid,
// and a read-only folder still arrives with what it holds.

#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Over SSH with UDP lanes, with a listener over UDP lanes, and over TCP streams: to a listener (up)
// and from the far side of SSH (down; a listener serves downloads over UDP only).
enum class Road { ssh_up, ssh_down, udp_up, udp_down, tcp_up, tcp_down };

struct ModeCase {
    Road road;
    mode_t umask;
};

std::string case_name(const ::testing::TestParamInfo<ModeCase>& info) {
    static const std::map<Road, std::string> names{{Road::ssh_up, "SshUp"},   {Road::ssh_down, "SshDown"},
                                                   {Road::udp_up, "UdpUp"},   {Road::udp_down, "UdpDown"},
                                                   {Road::tcp_up, "TcpUp"},   {Road::tcp_down, "TcpDown"}};
    return fmt::format("{}UnderUmask{:03o}", names.at(info.param.road), info.param.umask);
}

// The folder "box" below `at`: its files and folders (the folder itself "") at the bits named.
const std::vector<std::pair<std::string, mode_t>> kFiles{
    {"secret.txt", 0600}, {"run.sh", 0755}, {"suid", 04755}, {"private/note.txt", 0644}, {"readonly/inside.txt", 0644}};
const std::vector<std::pair<std::string, mode_t>> kFolders{{"private", 0700}, {"readonly", 0500}, {"", 0750}};

fs::path make_box(const fs::path& at) {
    const fs::path box = at / "box";
    for (const auto& [rel, bits] : kFolders) fs::create_directories(box / rel);
    for (const auto& [rel, bits] : kFiles) write_text(box / rel, "the text of " + rel + "\n");
    // Folders last: a read-only one is filled before it becomes one.
    for (const auto& entries : {kFiles, kFolders})
        for (const auto& [rel, bits] : entries) EXPECT_EQ(::chmod((box / rel).c_str(), bits), 0) << rel;
    return box;
}

mode_t bits_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every entry `rels` names of the copy has its source's permission bits less `umask`.
void expect_bits(const fs::path& source, const fs::path& copy, mode_t umask, const std::vector<std::string>& rels) {
    for (const auto& rel : rels) {
        EXPECT_TRUE(fs::exists(copy / rel)) << copy / rel;
        EXPECT_EQ(bits_of(copy / rel), bits_of(source / rel) & 0777 & ~umask)
            << rel << ": source " << std::oct << bits_of(source / rel) << ", umask " << umask;
    }
}

std::vector<std::string> box_entries() {
    std::vector<std::string> rels;
    for (const auto& entries : {kFiles, kFolders})
        for (const auto& [rel, bits] : entries) rels.push_back(rel);
    return rels;
}

class CopyModes : public testing::SshdSuite<CopyModes>, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        SshdSuite::SetUp();
        if (IsSkipped()) return;
        // Every process of the copy runs under it: this one's children inherit it, and the far
        // side over SSH is started through a script that sets it.
        old_umask_ = ::umask(GetParam().umask);
        far_ = work_ / "far-ostrand";
        write_text(far_, fmt::format("#!/bin/sh\numask {:03o}\nexec {} \"$@\"\n", GetParam().umask, OSTRAND_BIN),
                   fs::perms::owner_all);
    }
    void TearDown() override {
        ::umask(old_umask_);
        // Read-only folders are made writable again so that the suite's folder can be removed.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(work_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }

    // Copies `from` to `to` over SSH, the far side under this case's umask.
    void ssh_copy(const std::string& transport, const std::string& from, const std::string& to) {
        auto r = run_ostrand(cp_argv({"--transport", transport, "--no-retry", from, to}, far_.string()));
        ASSERT_EQ(r.status.code, 0) << from << " -> " << to << "\n" << r.err;
        if (transport == "tcp") EXPECT_NE(r.err.find(" over Ostrand (TCP) x"), std::string::npos) << r.err;
    }

    mode_t old_umask_ = 022;
    fs::path far_;
};

TEST_P(CopyModes, EachCopyHasItsSourcesBitsUnderTheReceivingUmask) {
    const auto [road, umask] = GetParam();
    const bool ssh = road == Road::ssh_up || road == Road::ssh_down || road == Road::tcp_down;
    const bool up = road == Road::ssh_up || road == Road::udp_up || road == Road::tcp_up;
    const fs::path here = work_ / "here", there = work_ / "there";
    fs::create_directories(here);
    fs::create_directories(there);
    // The sources sit on the sending side; the copies arrive in "copies" on the receiving one.
    const fs::path box = make_box(up ? here : there);
    const fs::path copies = (up ? there : here) / "copies";
    fs::create_directories(copies);

    if (ssh) {
        for (const fs::path& from : {box, box / "secret.txt", box / "suid"}) {
            if (up)
                ssh_copy("auto", from.string(), remote(copies) + "/");
            else
                ssh_copy(road == Road::tcp_down ? "tcp" : "auto", remote(from), copies.string() + "/");
        }
    } else {
        const std::string key = (work_ / "lab.key").string();
        lab::Ran k = lab::run({"keygen"});
        ASSERT_EQ(k.rc, 0) << k.err;
        write_text(key, k.out);
        const fs::path served = up ? copies : there;
        lab::Listener l(key, {"--dir", served.string()}, {"XDG_STATE_HOME=" + (work_ / "state").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const std::string transport = road == Road::tcp_up ? "tcp" : "udp";
        auto cp = [&](const std::string& from, const std::string& to) {
            lab::Ran r = lab::run({"cp", "--key-file", key, "--transport", transport, "--no-retry", from, to},
                                  {"XDG_STATE_HOME=" + (work_ / "state").string()});
            ASSERT_EQ(r.rc, 0) << from << " -> " << to << "\n" << r.err;
            if (transport == "tcp") EXPECT_NE(r.err.find(" over Ostrand (TCP) x"), std::string::npos) << r.err;
        };
        for (const std::string rel : {"box", "box/secret.txt", "box/suid"}) {
            if (up)
                cp((box.parent_path() / rel).string(), l.url());
            else
                cp(l.url(rel), copies.string() + "/");
        }
    }
    expect_bits(box, copies / "box", umask, box_entries());
    expect_bits(box, copies, umask, {"secret.txt", "suid"});
    EXPECT_EQ(testing::slurp(copies / "box/readonly/inside.txt"), "the text of readonly/inside.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Roads, CopyModes,
                         ::testing::Values(ModeCase{Road::ssh_up, 022}, ModeCase{Road::ssh_up, 077},
                                           ModeCase{Road::ssh_down, 022}, ModeCase{Road::ssh_down, 077},
                                           ModeCase{Road::udp_up, 022}, ModeCase{Road::udp_up, 077},
                                           ModeCase{Road::udp_down, 022}, ModeCase{Road::udp_down, 077},
                                           ModeCase{Road::tcp_up, 022}, ModeCase{Road::tcp_up, 077},
                                           ModeCase{Road::tcp_down, 022}, ModeCase{Road::tcp_down, 077}),
                         case_name);

}  // namespace
}  // namespace ostrand
