// Both retry decisions for every kind of failure they tell apart: whether a new try of the copy
// can help (the copy's retry loop) and whether the other route can (the ticket's route runner).
// Errors come from the code that makes them where a test can reach it.

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "api/answers.hpp"
#include "engine/copy/retry.hpp"
#include "engine/data/file_source.hpp"
#include "engine/session/key_file.hpp"
#include "engine/session/ssh_reason.hpp"
#include "proto/msg.hpp"
#include "server_transfer/race/ticket_route.hpp"
#include "tools/testserver/harness.hpp"

namespace ostrand {
namespace {

// One failure and the two answers expected for it. The two flags are independent, and the tables
// below hold all four pairs: a reset connection is not permanent and may take the other route
// (false, true), a local write fault is retried on the same route (false, false), a bad file name
// ends the copy yet allows the other route (true, true), and a missing key file allows neither
// (true, false).
struct Case {
    const char* name;
    Error e;
    bool permanent;  // the copy does not try again
    bool other_route;  // the route runner tries the other route
};

// Puts one error to both decisions. The checks are EXPECTs, so a wrong verdict does not stop the
// other check or the rows after it. Since the rows share these two lines, the row's name and the
// whole error chain are printed to tell which one failed.
void check(const Case& c) {
    EXPECT_EQ(is_permanent_error(c.e), c.permanent) << c.name << ": " << c.e.chain_text();
    EXPECT_EQ(is_retryable_error(c.e), c.other_route) << c.name << ": " << c.e.chain_text();
}

// Takes the error out of a result that must have failed, so the tables can hold errors from the
// real code paths. The parameter is auto because the callers return different result types.
Error made(auto r) {
    // This has to be an EXPECT: the ASSERT macros return void, which a function returning Error
    // cannot do.
    EXPECT_FALSE(r);
    // An unexpected success has no error to move out, so a placeholder keeps the table buildable;
    // the check above has already failed the test by then.
    return r ? Error::msg("no error") : std::move(r).error();
}

// As read_api_answer makes it.
Error refused(std::uint16_t status, std::string message) {
    // The retry mark comes from the status alone, while the code "c" is the same for each row.
    // Rows can therefore vary the words freely: 503 gives (false, true) both for "busy" and for a
    // transfer stopped by an administrator.
    return Error::refused(Refusal{status, "c", std::move(message)}).retry(refusal_retry(status));
}

// The far side's failure as this side rebuilds it from the message the far side's code sends.
Error far(const Msg& m) { return *peer_error_text(m); }

// ssh's end with its last line, as the session makes it.
Error ssh(std::string_view reason) { return ssh_failure("ssh failed", ExitStatus{kSshFailed}, reason); }

// Failures that arise on this side. Without a mark the errno decides: ECONNRESET passes, while
// EACCES or ENOSPC is final for the copy but leaves the other route open. A Local mark rules out
// the other route and lets the copy try again, except over a full disk: under the same "cannot
// write /x" context EIO gives (false, false) and ENOSPC gives (true, false).
TEST(RetryVerdict, OwnFailures) {
    testserver::TempDir tmp;
    // Of the files named below only bad.key is created; gone.bin and none.key must stay absent for
    // their rows to fail as missing, and the folder itself serves as the source that is no file.
    const auto dir = tmp.path();
    {
        // The inner block closes the stream, and so flushes the text, before the table is built;
        // read_key_file runs while the rows are initialised and must find the bad contents on
        // disk.
        std::ofstream(dir / "bad.key") << "not hex\n";
    }
    // The errors are made here, in row order, before any verdict is checked.
    const Case cases[] = {
        {"missing source", made(open_file_source(dir / "gone.bin", false)), true, true},
        {"source is a folder", made(open_file_source(dir, false)), true, true},
        {"missing key file", made(read_key_file(dir / "none.key", stderr_notices())), true, false},
        {"bad key file", made(read_key_file(dir / "bad.key", stderr_notices())), true, true},
        {"ticket hint", add_ticket_expiry_hint(Error::msg("timed out"), 0, false), true, true},
        {"final refusal", Error::final_refusal("bad file name ''").context("receiving"), true, true},
        {"permission by errno", Error::os("cannot open a.bin", EACCES), true, true},
        {"not permitted by errno", Error::os("cannot open a.bin", EPERM), true, true},
        {"disk full by errno", Error::os(ENOSPC).context("session"), true, true},
        {"quota by errno", Error::os(EDQUOT), true, true},
        {"is a directory", Error::os("open /x", EISDIR), true, true},
        {"disk full while writing", Error::os("write failed at byte 0", ENOSPC).context("cannot write /x", Retry::Local), true, false},
        {"write fault", Error::os("write failed at byte 0", EIO).context("cannot write /x", Retry::Local), false, false},
        {"read fault", Error::os(EIO).context("cannot read /x", Retry::Local), false, false},
        {"create fault", Error::os(EIO).context("cannot create /x", Retry::Local), false, false},
        {"size fault", Error::os("cannot size /x", EIO).retry(Retry::Local), false, false},
        {"move fault", Error::os(EIO).context("cannot move /x into place", Retry::Local), false, false},
        {"capitalised is not ours", Error::msg("Cannot write /x"), true, true},
        {"connection refused", Error::os("connect", ECONNREFUSED), false, true},
        {"timed out", Error::msg("no HELLO from the server in 10 s").retry(Retry::Again), false, true},
        {"reset", Error::os("read", ECONNRESET).context("stream closed"), false, true},
        {"file check", Error::msg("the file check failed: its BLAKE3 hash differs from the sender's").retry(Retry::Final), true, true},
        {"stream file check",
         Error::msg("the file check failed: the receiver's BLAKE3 hash differs from ours").retry(Retry::Final), true, true},
        {"version mismatch", Error::mismatch("ostrand 9 on h does not match ostrand 2 here").context("session"), true, true},
        // Words alone never count: a chain turned into text is final as any unmarked failure.
        {"flattened disk full", Error::msg("write failed at byte 0: No space left on device (os error 28)"), true,
         true},
        {"flattened reset", Error::msg("read: Connection reset by peer (os error 104)"), true, true},
    };
    for (const auto& c : cases) check(c);
}

// Failures told by the other side, by the server or by ssh. Rows using far() send the error
// through a message and back, so they also check that its mark survives the trip: a Local mark
// still gives (false, false) on arrival. The same errno can be judged differently by origin:
// ENOSPC here allows the other route, but from the far side it does not.
TEST(RetryVerdict, FarSideServerAndSshFailures) {
    // Order within a chain matters in the last two rows: a 503 wrapped around a peer error keeps
    // its (false, true), while a peer error wrapped around a 503 loses the other route but is
    // still worth a new try.
    const Case cases[] = {
        {"far side error", *peer_error_text(Msg{msg::Error{"disk trouble"}}), true, false},
        {"far side refusal", far(reject_msg(Error::final_refusal("Target B.BIN Is Already There"))), true, false},
        {"receiver prefix", Error::peer("receiver: gone"), true, false},
        {"receiver text", far(error_msg(Error::msg("gone").context("receiver", Retry::Local))), false, false},
        {"receiver context", Error::msg("gone").context("receiver", Retry::Local), false, false},
        {"sender text", Error::msg("x").context("sender: gone", Retry::Local), false, false},
        {"far side version", far(error_msg(Error::mismatch("the other side speaks version 3"))), true, false},
        {"far side disk", far(error_msg(Error::os("receiver", ENOSPC))), true, false},
        {"ssh password", ssh("me@host: Permission denied (publickey,password)."), true, true},
        {"ssh key", ssh("me@host: Permission denied (publickey)."), true, true},
        {"ssh host key", ssh("Host key verification failed."), true, true},
        {"ssh auth", ssh("Received disconnect from 10.0.0.1 port 22:2: Too many authentication failures"), true, true},
        {"no such file", Error::os("/x", ENOENT), true, true},
        {"not regular", far(error_msg(Error::msg("/x is not a regular file").retry(Retry::Final))), true, false},
        {"is a directory", Error::os("/x", EISDIR), true, true},
        {"climbs out", far(reject_msg(Error::final_refusal("the name climbs out of the folder"))), true, false},
        {"absolute path", refused(400, "An absolute path is not allowed"), true, false},
        {"drive letter", refused(400, "A drive letter is not allowed"), true, false},
        {"nul byte", refused(400, "The name holds a NUL byte"), true, false},
        {"reserved names", refused(409, "Names like .ostrand are reserved"), true, false},
        {"not stored here", refused(403, "This file cannot be stored here"), true, false},
        {"old client", refused(426, "Your app is too old; update it and try again"), true, false},
        // A server's 503 is judged by its status alone, whatever its words.
        {"stopped", refused(503, "The transfer was stopped by an administrator"), false, true},
        {"quota", refused(507, "The space's quota is full"), true, true},
        {"too many files", refused(507, "the space CAN'T TAKE MORE FILES"), true, true},
        {"already there", refused(409, "b.bin is already there"), true, false},
        {"busy", refused(503, "busy"), false, true},
        {"timeout status", refused(408, "slow"), false, true},
        {"too many requests", refused(429, "slow down"), false, true},
        {"not found", refused(404, "gone"), true, false},
        {"status decides over our words", refused(503, "m").context("cannot read /x"), false, true},
        {"far side before status", refused(503, "m").context("x").caused_by(Error::peer("y")), false, true},
        {"peer before status", Error::peer("y").caused_by(refused(503, "m")), false, false},
    };
    for (const auto& c : cases) check(c);
}

// Sets marks against wording that suggests something else, and against an errno.
TEST(RetryVerdict, MarksDecideOverWords) {
    // Marks decide; words without a mark count for nothing.
    EXPECT_FALSE(is_permanent_error(Error::msg("cannot read key file k").retry(Retry::Again)));
    // Final ends only the copy's own retries; the route runner may still go the other way.
    EXPECT_TRUE(is_retryable_error(Error::msg("cannot read key file k").retry(Retry::Final)));
    EXPECT_TRUE(is_permanent_error(Error::msg("plain").context("x", Retry::Final)));
    // A mark given with an outer context covers the unmarked error inside, which alone would have
    // allowed the other route.
    EXPECT_FALSE(is_retryable_error(Error::msg("plain").context("x", Retry::Local)));
    // An errno of no passing kind is final unless the place that failed marks it otherwise.
    EXPECT_TRUE(is_permanent_error(Error::os("cannot write /x", EIO)));
    // The same errno as in the check above, now passing because the outer context marks it Local.
    EXPECT_FALSE(is_permanent_error(Error::os("cannot write /x", EIO).context("cannot write f", Retry::Local)));
}

}  // namespace
}  // namespace ostrand
