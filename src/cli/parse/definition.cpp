#include "cli/parse/definition.hpp"

#include "platform/fault.hpp"
#include "version/version.hpp"

namespace ostrand::cli {

namespace {

constexpr const char* example_server = "https://files.example.com";

ArgSpec positional(std::string id, std::string value_name, std::string help) {
    ArgSpec a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

ArgSpec option(std::string id, std::string long_name, char short_name, std::string value_name, ValueKind kind,
               std::string help) {
    ArgSpec a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.value_name = std::move(value_name);
    a.kind = kind;
    a.help = std::move(help);
    return a;
}

ArgSpec flag(std::string id, std::string long_name, char short_name, std::string help) {
    return option(std::move(id), std::move(long_name), short_name, "", ValueKind::Flag, std::move(help));
}

ArgSpec with_default(ArgSpec a, std::string d) {
    a.default_text = std::move(d);
    return a;
}

ArgSpec repeatable(ArgSpec a) {
    a.repeatable = true;
    return a;
}

ArgSpec required(ArgSpec a) {
    a.required = true;
    return a;
}

ArgSpec requiring(ArgSpec a, std::string id) {
    a.requires_id = std::move(id);
    return a;
}

// A bench moves no file to where one could already be, so it goes without --if-exists.
enum class IfExistsOption : bool { Without, With };

void add_xfer_args(std::vector<ArgSpec>& v, IfExistsOption if_exists = IfExistsOption::With) {
    using K = ValueKind;
    v.push_back(option("max_rate", "max-rate", 'l', "MAX_RATE", K::Text,
                       "Highest rate, in bits per second (k, m, g, t suffixes). Default 25g; required for --policy fixed"));
    v.push_back(with_default(option("min_rate", "min-rate", 'm', "MIN_RATE", K::Text,
                                    "Lowest rate for the auto and background policies"),
                             "0"));
    v.push_back(option("start_rate", "start-rate", 0, "START_RATE", K::Text,
                       "First rate when the transfer starts. Default: three quarters of what this path carried last "
                       "time (remembered in ~/.local/state/ostrand/paths.json), or 20m for a path not seen before"));
    v.push_back(with_default(option("policy", "policy", 0, "POLICY", K::Text,
                                    "Rate policy: auto (find the path rate), fixed (always --max-rate), background "
                                    "(give way to others)"),
                             "auto"));
    v.push_back(option("mtu", "mtu", 0, "MTU", K::U64,
                       "Largest packet the path carries, in bytes (1280-9216). Default: found at the start of each "
                       "copy. On Linux, jumbo packets (up to 9001) are used when the network interface and the whole "
                       "path carry them; elsewhere, and on any other path, 1500"));
    v.push_back(with_default(option("gso", "gso", 0, "GSO", K::U64, "Packets per send batch (1 turns batching off)"), "64"));
    v.push_back(option("json", "json", 0, "JSON", K::Path, "Write a summary as JSON to this file (- for standard output)"));
    v.push_back(option("log", "log", 0, "LOG", K::Path,
                       "Write rate-control samples (one JSON line every 100 ms) to this file"));
    v.push_back(flag("quiet", "quiet", 'q', "No progress line"));
    v.push_back(with_default(
        option("transport", "transport", 0, "TRANSPORT", K::Text,
               "How to carry the data: auto, udp, tcp, ssh, or https (with a Ostrand Server only). With a Ostrand "
               "Server, auto starts over HTTPS at once and moves to Ostrand over UDP, else TCP, when that gets "
               "through. Otherwise auto is Ostrand over UDP, else Ostrand over TCP, else Ostrand through SSH"),
        "auto"));
    v.push_back(with_default(option("tcp_cc", "tcp-cc", 0, "TCP_CC", K::Text,
                                    "TCP speed control for TCP streams, if the system allows it (\"\" = system default)"),
                             "bbr"));
    v.push_back(option("lanes", "lanes", 0, "LANES", K::U64,
                       "Lanes (1-16): parallel flows on the one UDP port, each with its own thread and rate "
                       "controller, or the same number of parallel streams over Ostrand (TCP) or Ostrand through "
                       "SSH. More lanes pass per-flow limits in the network and spread the work over cores. Default "
                       "over UDP: 4, or more (8 or 16; at most 8 off Linux) when this path carried more than 4 lanes "
                       "comfortably hold last time. Default over TCP and SSH: 8"));
    if (if_exists == IfExistsOption::Without) return;
    ArgSpec ie = option("if_exists", "if-exists", 0, "WHAT", K::Choice,
                        "With a ticket, a space path or a package link, when a file of the same name is already "
                        "there: ask (shows both sizes and dates; reads nothing), replace, or compare (reads both and "
                        "skips it when identical, which can take minutes on a large file). Default: "
                        "OSTRAND_IF_EXISTS, else replace");
    ie.choices = {{"ask", "Show both files' size and date and ask. Nothing is read"},
                  {"replace", "Write over it"},
                  {"compare", "Read both; skip it when they are the same file, else replace it"}};
    v.push_back(std::move(ie));
}

void add_ssh_args(std::vector<ArgSpec>& v) {
    using K = ValueKind;
    v.push_back(option("ssh_port", "ssh-port", 'P', "SSH_PORT", K::Port, "SSH port"));
    ArgSpec id = option("identity", "identity", 'i', "FILE", K::Path,
                        "SSH private key file, as for ssh -i. Optional. With none set, ssh uses your usual keys and "
                        "agent, then asks for a password if the server allows password sign-in. You type it once per "
                        "copy");
    id.visible_aliases = {"ssh-key"};
    v.push_back(std::move(id));
    ArgSpec pe = option("password_env", "password-env", 0, "VAR", K::Text,
                        "Read the SSH password from this environment variable instead of asking. For scripts and "
                        "quick tests; SSH keys are safer");
    pe.conflicts_with = "password_file";
    v.push_back(std::move(pe));
    v.push_back(option("password_file", "password-file", 0, "FILE", K::Path,
                       "Read the SSH password from the first line of this file instead of asking. The file must be "
                       "readable only by you"));
    v.push_back(repeatable(option("ssh_option", "ssh-option", 'o', "SSH_OPTION", K::Text,
                                  "Extra ssh option, as for ssh -o (repeat as needed)")));
    v.push_back(with_default(option("ssh", "ssh", 0, "SSH", K::Text, "The ssh program"), "ssh"));
    v.push_back(with_default(option("remote_path", "remote-path", 0, "REMOTE_PATH", K::Text,
                                    "Path of ostrand on the remote host"),
                             "ostrand"));
    v.push_back(option("udp_host", "udp-host", 0, "UDP_HOST", K::Text,
                       "Host name or address for the UDP data, if it differs from the SSH host"));
    v.push_back(with_default(option("port", "port", 0, "PORT", K::Port,
                                    "The port the remote side uses, for UDP and for the TCP fallback. One port "
                                    "carries every lane of every transfer, so a firewall needs one rule"),
                             "47700"));
    v.push_back(option("connect", "connect", 0, "HOST:PORT", K::Text,
                       "For ostrand bench: test against `ostrand listen` at HOST:PORT instead of over SSH. A copy "
                       "names the listener in its path instead, as ostrand://HOST[:PORT]/PATH"));
    v.push_back(option("key_file", "key-file", 0, "FILE", K::Path,
                       "The key a `ostrand listen` was started with (see `ostrand keygen`). Needed for a ostrand:// "
                       "path"));
}

void add_server_args(std::vector<ArgSpec>& v) {
    v.push_back(option("server", "server", 0, "SERVER", ValueKind::Text,
                       std::string("The Ostrand Server, such as ") + example_server +
                           ". Default: the OSTRAND_SERVER environment variable"));
    v.push_back(option("token", "token", 0, "TOKEN", ValueKind::Text,
                       "An API key for that server. Default: the OSTRAND_TOKEN environment variable"));
    v.push_back(flag("insecure", "insecure", 0, "Accept a server certificate that does not verify"));
}

// The retry options every command that talks to a server shares; `no_retry_help` says what
// giving up skips on that command.
void add_retry_args(std::vector<ArgSpec>& v, const char* no_retry_help) {
    using K = ValueKind;
    v.push_back(flag("no_retry", "no-retry", 0, no_retry_help));
    v.push_back(with_default(option("retry_max", "retry-max", 0, "RETRY_MAX", K::U32, "Tries in all, counting the first one"), "10"));
    v.push_back(with_default(option("retry_for", "retry-for", 0, "RETRY_FOR", K::Text,
                                    "Stop retrying after this long (s, m, h suffixes)"),
                             "1h"));
}

const char* kAskAgainHelp = "Give up after the first failure instead of asking the server again";

const char* get_insecure_help =
    "Accept a server certificate that does not verify, such as a self-signed one. Only for a server you know";
const char* get_server_help =
    "The Ostrand Server, when the first argument is a space path. Default: the OSTRAND_SERVER environment variable";
const char* get_token_help =
    "An API key, when the first argument is a space path. Default: the OSTRAND_TOKEN environment variable";

CommandSpec cp_command() {
    using K = ValueKind;
    CommandSpec c{"cp",
                  "Copy files and directories. One side is [user@]host:path (over SSH) or ostrand://HOST[:PORT]/PATH "
                  "(a ostrand listen, with --key-file)",
                  "", false, {}};
    ArgSpec paths = repeatable(positional(
        "paths", "PATHS",
        "Sources, then the destination (last argument). A folder is copied whole, with or without a trailing slash "
        "(`src/` is the same as `src`, never only what it holds): into a folder that is there it arrives under its "
        "own name, to a name that is not there as that name, and a destination written `dest/` must be there. A `*` "
        "or `?` in a remote path is expanded on that host, unless a file there has that very name; quote it so the "
        "local shell leaves it alone. With --ticket: for an upload, the files and folders to send "
        "(`.` sends everything in the current folder); for a download, the folder to receive into"));
    paths.required_unless = "ticket";
    c.args.push_back(std::move(paths));
    c.args.push_back(option("ticket", "ticket", 0, "TICKET", K::Text,
                            "A transfer ticket from a Ostrand Server, which says what may be moved and which way. For "
                            "an upload, name the files and folders to send; `.` sends everything in the current "
                            "folder, and a folder you name arrives as that folder. For a download, name the folder to "
                            "receive into"));
    c.args.push_back(requiring(option("ticket_host", "ticket-host", 0, "TICKET_HOST", K::Text,
                                      "Connect somewhere other than the address in the ticket. For a server reached "
                                      "through a tunnel, or one whose hostname is not set"),
                               "ticket"));
    c.args.push_back(flag("no_verify", "no-verify", 0, "Skip the BLAKE3 check of the whole file at the end"));
    c.args.push_back(flag("fsync", "fsync", 0, "Flush the file to disk before reporting success"));
    c.args.push_back(flag("no_resume", "no-resume", 0,
                          "Start over instead of going on from a partial file left by an earlier, broken copy"));
    add_retry_args(c.args, "Give up after the first failure instead of starting a fresh session");
    add_xfer_args(c.args);
    add_ssh_args(c.args);
    return c;
}

CommandSpec get_command() {
    using K = ValueKind;
    CommandSpec c{"get",
                  "Download every file in a package someone sent you, from its link. A space path such as "
                  "Marketing:/2026/launch.mov downloads that file",
                  "", false, {}};
    c.args.push_back(required(positional(
        "link", "LINK",
        "The package link, as it appears in the email: https://HOST/r/TOKEN. Or a space path: Marketing:/2026/launch.mov")));
    ArgSpec dest = positional("dest", "DEST", "Folder to save into. Created if it is not there. Default: the current folder");
    dest.kind = K::Path;
    c.args.push_back(std::move(dest));
    c.args.push_back(option("passcode", "passcode", 0, "PASSCODE", K::Text,
                            "The passcode, if the sender set one. They tell you it separately"));
    c.args.push_back(flag("insecure", "insecure", 0, get_insecure_help));
    c.args.push_back(option("server", "server", 0, "SERVER", K::Text, get_server_help));
    c.args.push_back(option("token", "token", 0, "TOKEN", K::Text, get_token_help));
    c.args.push_back(flag("https_only", "https-only", 0, "Always use HTTPS, never the data port"));
    add_retry_args(c.args, kAskAgainHelp);
    add_xfer_args(c.args);
    return c;
}

CommandSpec send_command() {
    using K = ValueKind;
    CommandSpec c{"send",
                  "Send files and folders to someone's receive link, at full speed. A space path such as "
                  "Marketing:/incoming/reel.mov sends into that space",
                  "", false, {}};
    c.args.push_back(required(positional(
        "link", "LINK", "The receive link: https://HOST/send/TOKEN. Or a space path: Marketing:/incoming/reel.mov")));
    c.args.push_back(required(repeatable(positional(
        "paths", "PATHS",
        "Files and folders to send. A folder arrives as itself, with what is in it; `.` sends everything in the "
        "current folder"))));
    c.args.push_back(option("email", "email", 0, "EMAIL", K::Text, "Your email address, when the link asks for one"));
    c.args.push_back(option("name", "name", 0, "NAME", K::Text, "Your name, for the receipt the owner gets"));
    c.args.push_back(option("passcode", "passcode", 0, "PASSCODE", K::Text,
                            "The link's passcode, if it has one. The owner tells you it separately"));
    c.args.push_back(repeatable(option("fields", "field", 0, "ID=VALUE", K::Text,
                                       "An answer to one of the owner's questions, as ID=VALUE. Repeat for each. "
                                       "Questions not answered here are asked")));
    c.args.push_back(flag("insecure", "insecure", 0, get_insecure_help));
    c.args.push_back(option("server", "server", 0, "SERVER", K::Text, get_server_help));
    c.args.push_back(option("token", "token", 0, "TOKEN", K::Text, get_token_help));
    c.args.push_back(option("ticket_host", "ticket-host", 0, "TICKET_HOST", K::Text,
                            "Connect the data port somewhere other than the ticket's address, for a server reached "
                            "through a tunnel"));
    add_retry_args(c.args, kAskAgainHelp);
    add_xfer_args(c.args);
    return c;
}

CommandSpec spaces_command() {
    CommandSpec c{"spaces", "List the spaces you can open", "", false, {}};
    add_server_args(c.args);
    add_retry_args(c.args, kAskAgainHelp);
    return c;
}

CommandSpec ls_command() {
    CommandSpec c{"ls", "List a folder in a space. Example: ostrand ls Marketing:/2026", "", false, {}};
    c.args.push_back(required(positional("place", "PLACE", "A space, or a folder in one: Marketing or Marketing:/2026")));
    add_server_args(c.args);
    add_retry_args(c.args, kAskAgainHelp);
    return c;
}

CommandSpec bench_command_spec() {
    using K = ValueKind;
    CommandSpec c{"bench", "Memory-to-memory speed test (no disk)", "", false, {}};
    c.args.push_back(positional(
        "host", "HOST",
        "[user@]host to test against over SSH, or ostrand://HOST[:PORT] for a ostrand listen (with --key-file)"));
    c.args.push_back(with_default(option("size", "size", 0, "SIZE", K::Text, "Bytes to send (k, m, g, t suffixes)"), "1G"));
    c.args.push_back(option("time", "time", 0, "TIME", K::F64, "Stop after this many seconds instead of after --size"));
    add_xfer_args(c.args, IfExistsOption::Without);
    add_ssh_args(c.args);
    return c;
}

CommandSpec doctor_command_spec() {
    using K = ValueKind;
    CommandSpec c{"doctor",
                  "Find what limits transfers: memory, network card, UDP buffer limits and processor. Add "
                  "[user@]host to check the far end too",
                  "", false, {}};
    c.args.push_back(positional("host", "HOST", "[user@]host to check as well, over SSH. The far end needs ostrand installed"));
    c.args.push_back(repeatable(option("paths", "path", 0, "FOLDER", K::Path,
                                       "A folder to list in the report (repeat for more); it is reported as not "
                                       "tested, and nothing is written there. Default: the current folder")));
    c.args.push_back(with_default(option("size", "size", 0, "SIZE", K::Text,
                                         "Size of the test file a disk test would write in each folder (k, m, g, "
                                         "t suffixes). Disks are not measured yet: the report only names the free "
                                         "space such a test would need"),
                                  "512M"));
    c.args.push_back(requiring(repeatable(option("far_paths", "far-path", 0, "FOLDER", K::Text,
                                                 "A folder on the far end to list in its report (repeat for more). "
                                                 "Default: the folder SSH logs in to")),
                               "host"));
    c.args.push_back(flag("quiet", "quiet", 'q', "No progress"));
    c.args.push_back(requiring(option("ssh_port", "ssh-port", 'P', "SSH_PORT", K::Port, "SSH port"), "host"));
    c.args.push_back(requiring(option("identity", "identity", 'i', "IDENTITY", K::Path,
                                      "SSH identity (private key) file. Optional"),
                               "host"));
    c.args.push_back(requiring(repeatable(option("ssh_option", "ssh-option", 'o', "SSH_OPTION", K::Text,
                                                 "Extra ssh option, as for ssh -o (repeat as needed)")),
                               "host"));
    c.args.push_back(with_default(option("ssh", "ssh", 0, "SSH", K::Text, "The ssh program"), "ssh"));
    c.args.push_back(with_default(option("remote_path", "remote-path", 0, "REMOTE_PATH", K::Text,
                                         "Path of ostrand on the remote host"),
                                  "ostrand"));
    return c;
}

std::vector<CommandSpec> far_side_commands() {
    using K = ValueKind;
    std::vector<CommandSpec> v;
    CommandSpec serve{"serve", "The remote side, started by the client over SSH. Not for direct use", "", false, {}};
    serve.args.push_back(required(positional("job", "JOB", "The job, as the client encodes it")));
    v.push_back(std::move(serve));

    CommandSpec listen{"listen", "Lab mode: wait for sessions that use a shared key file (no SSH)", "", false, {}};
    listen.args.push_back(with_default(option("bind", "bind", 0, "BIND", K::Text, "Address and UDP port to listen on"),
                                       "0.0.0.0:47700"));
    listen.args.push_back(required(option("key_file", "key-file", 0, "KEY_FILE", K::Path,
                                          "Shared key file (see `ostrand keygen`)")));
    listen.args.push_back(flag("sink", "sink", 0, "Drop received data (for speed tests)"));
    listen.args.push_back(option("dir", "dir", 0, "DIR", K::Path,
                                 "Folder received files are saved in, and the only folder a client can copy from"));
    listen.args.push_back(flag("once", "once", 0, "Exit after one session"));
    listen.args.push_back(flag("quiet", "quiet", 'q', "Print only failures: no line on start or after each session"));
    listen.args.push_back(with_default(option("lanes", "lanes", 0, "LANES", K::U64,
                                              "Most UDP lanes one client may use, all on the --bind port. A client "
                                              "gets the smaller of this and its own --lanes"),
                                       "16"));
    v.push_back(std::move(listen));

    CommandSpec daemon{"daemon", "Own the server port so that every transfer on this host shares it", "", false, {}};
    daemon.args.push_back(with_default(
        option("port", "port", 0, "PORT", K::Port, "The port to own, for UDP and for the TCP fallback"), "47700"));
    daemon.args.push_back(option("workers", "workers", 0, "WORKERS", K::U64,
                                 "Threads that take new sessions. One per core by default, at most 16"));
    daemon.args.push_back(with_default(option("max_sessions", "max-sessions", 0, "MAX_SESSIONS", K::U64,
                                              "Sessions to hold at once"),
                                       "256"));
    daemon.args.push_back(flag("quiet", "quiet", 'q', "Print nothing on start"));
    v.push_back(std::move(daemon));

    v.push_back(CommandSpec{"keygen", "Print a new random key for lab mode (64 hex digits)",
                            "Print a new random key for lab mode (64 hex digits). The key is a secret: keep it in a "
                            "file only you can read, as (umask 077; ostrand keygen > lab.key) makes it",
                            false,
                            {}});

    CommandSpec relay{"relay", "Started over SSH by the client: carries one fallback stream to the server's port", "",
                      true, {}};
    ArgSpec port = required(positional("port", "PORT", ""));
    port.kind = K::Port;
    relay.args.push_back(std::move(port));
    v.push_back(std::move(relay));
    return v;
}

std::string long_about() {
    std::string s =
        "ostrand copies files and directories, and sends the data over encrypted UDP with its own rate control and "
        "loss recovery, so long round trips and random packet loss do not slow it down.\n\nExamples:";
    const std::string server = example_server;
    const std::string lines[] = {
        "ostrand cp big.iso user@host:/data/",
        "ostrand cp photos/ user@host:/data/",
        "ostrand cp a.txt b.txt dir user@host:/data/",
        "ostrand cp user@host:/data/big.iso .",
        "ostrand cp -i ~/.ssh/lab_key big.iso user@host:/data/",
        "ostrand cp --key-file lab.key big.iso ostrand://host:47700/isos/",
        "ostrand cp --key-file lab.key ostrand://host:47700/isos/big.iso .",
        "ostrand get " + server + "/r/TOKEN ./delivery",
        "ostrand send " + server + "/send/TOKEN footage/",
        "ostrand bench user@host --size 5G",
        "ostrand doctor",
        "ostrand doctor user@host",
    };
    for (const auto& l : lines) s += "\n  " + l;
    return s;
}

// Reads one subcommand's matches by argument id.
class Reader {
public:
    explicit Reader(Matches& m) : m_(m) {}

    Result<std::string> text(const std::string& id) {
        check(id, {ValueKind::Text, ValueKind::Path});
        auto it = m_.values.find(id);
        if (it == m_.values.end() || it->second.empty()) return missing(id);
        return std::move(it->second.front());
    }
    std::optional<std::string> opt_text(const std::string& id) {
        check(id, {ValueKind::Text, ValueKind::Path});
        auto it = m_.values.find(id);
        if (it == m_.values.end() || it->second.empty()) return std::nullopt;
        return std::move(it->second.front());
    }
    std::vector<std::string> list(const std::string& id) {
        check(id, {ValueKind::Text, ValueKind::Path});
        auto it = m_.values.find(id);
        if (it == m_.values.end()) return {};
        return std::move(it->second);
    }
    bool flag(const std::string& id) {
        check(id, {ValueKind::Flag});
        return m_.given(id);
    }
    std::optional<std::uint64_t> opt_u64(const std::string& id) { return opt_number(id, ValueKind::U64, UINT64_MAX); }
    Result<std::uint64_t> u64(const std::string& id) { return number(id, ValueKind::U64, UINT64_MAX); }
    Result<std::uint32_t> u32(const std::string& id) {
        auto v = number(id, ValueKind::U32, UINT32_MAX);
        if (!v) return std::unexpected(std::move(v).error());
        return static_cast<std::uint32_t>(*v);
    }
    std::optional<std::uint16_t> opt_port(const std::string& id) {
        auto s = opt_raw(id, ValueKind::Port);
        if (!s) return std::nullopt;
        return std::get<std::uint16_t>(read_port(*s));
    }
    Result<std::uint16_t> port(const std::string& id) {
        auto s = opt_raw(id, ValueKind::Port);
        if (!s) return missing(id);
        return std::get<std::uint16_t>(read_port(*s));
    }
    std::optional<double> opt_f64(const std::string& id) {
        auto s = opt_raw(id, ValueKind::F64);
        if (!s) return std::nullopt;
        return std::get<double>(read_f64(*s));
    }
    std::optional<IfExists> opt_if_exists(const std::string& id) {
        auto s = opt_raw(id, ValueKind::Choice);
        if (!s) return std::nullopt;
        if (*s == "ask") return IfExists::ask;
        if (*s == "replace") return IfExists::replace;
        return IfExists::compare;
    }

private:
    static std::unexpected<Error> missing(const std::string& id) {
        return fail("the following required argument was not provided: " + id);
    }

    void check(const std::string& id, std::initializer_list<ValueKind> allowed) const {
        auto it = m_.kinds.find(id);
        if (it == m_.kinds.end()) fault("the command line has no argument " + id);
        for (auto k : allowed)
            if (it->second == k) return;
        fault("argument " + id + " read as a type it was not declared with");
    }

    std::optional<std::string> opt_raw(const std::string& id, ValueKind kind) {
        check(id, {kind});
        auto it = m_.values.find(id);
        if (it == m_.values.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }
    std::optional<std::uint64_t> opt_number(const std::string& id, ValueKind kind, std::uint64_t max) {
        auto s = opt_raw(id, kind);
        if (!s) return std::nullopt;
        return std::get<std::uint64_t>(read_unsigned(*s, max));
    }
    Result<std::uint64_t> number(const std::string& id, ValueKind kind, std::uint64_t max) {
        auto v = opt_number(id, kind, max);
        if (!v) return missing(id);
        return *v;
    }

    Matches& m_;
};

Result<XferArgs> read_xfer(Reader& r, IfExistsOption if_exists = IfExistsOption::With) {
    XferArgs x;
    x.max_rate = r.opt_text("max_rate");
    x.min_rate = OST_TRY(r.text("min_rate"));
    x.start_rate = r.opt_text("start_rate");
    x.policy = OST_TRY(r.text("policy"));
    x.mtu = r.opt_u64("mtu");
    x.gso = OST_TRY(r.u64("gso"));
    x.json = r.opt_text("json");
    x.log = r.opt_text("log");
    x.quiet = r.flag("quiet");
    x.transport = OST_TRY(r.text("transport"));
    x.tcp_cc = OST_TRY(r.text("tcp_cc"));
    x.lanes = r.opt_u64("lanes");
    if (if_exists == IfExistsOption::With) x.if_exists = r.opt_if_exists("if_exists");
    return x;
}

Result<SshArgs> read_ssh(Reader& r) {
    SshArgs s;
    s.ssh_port = r.opt_port("ssh_port");
    s.identity = r.opt_text("identity");
    s.password_env = r.opt_text("password_env");
    s.password_file = r.opt_text("password_file");
    s.ssh_option = r.list("ssh_option");
    s.ssh = OST_TRY(r.text("ssh"));
    s.remote_path = OST_TRY(r.text("remote_path"));
    s.udp_host = r.opt_text("udp_host");
    s.port = OST_TRY(r.port("port"));
    s.connect = r.opt_text("connect");
    s.key_file = r.opt_text("key_file");
    return s;
}

Result<RetryArgs> read_retry(Reader& r) {
    RetryArgs a;
    a.no_retry = r.flag("no_retry");
    a.retry_max = OST_TRY(r.u32("retry_max"));
    a.retry_for = OST_TRY(r.text("retry_for"));
    return a;
}

ServerArgs read_server(Reader& r) {
    ServerArgs s;
    s.server = r.opt_text("server");
    s.token = r.opt_text("token");
    s.insecure = r.flag("insecure");
    return s;
}

}  // namespace

RootSpec build_cli() {
    RootSpec root;
    root.name = "ostrand";
    root.commands.push_back(cp_command());
    root.commands.push_back(get_command());
    root.commands.push_back(send_command());
    root.commands.push_back(spaces_command());
    root.commands.push_back(ls_command());
    root.commands.push_back(bench_command_spec());
    root.commands.push_back(doctor_command_spec());
    for (auto& c : far_side_commands()) root.commands.push_back(std::move(c));
    root.global = repeatable(option(
        "ca_file", "ca-file", 0, "PATH", ValueKind::Path,
        "A certificate to trust on HTTPS connections to a Ostrand Server, besides the ones this computer trusts: your "
        "company's certificate authority, or a server's own certificate, in a PEM or DER file. Repeat for more. Also "
        "read: OSTRAND_CA_FILE, and the certificates added in Ostrand Desktop on this computer"));
    root.version = long_version_text();
    root.about = "Fast file copy over long, lossy network paths";
    root.long_about = long_about();
    return root;
}

namespace {

// The commands that copy or ask a server, read from their matches; nothing for any other.
std::optional<Result<Commands>> client_command(Reader& r, const std::string& name) {
    if (name == "cp") {
        CpArgs a;
        a.paths = r.list("paths");
        a.ticket = r.opt_text("ticket");
        a.ticket_host = r.opt_text("ticket_host");
        a.no_verify = r.flag("no_verify");
        a.fsync = r.flag("fsync");
        a.no_resume = r.flag("no_resume");
        a.no_retry = r.flag("no_retry");
        a.retry_max = OST_TRY(r.u32("retry_max"));
        a.retry_for = OST_TRY(r.text("retry_for"));
        a.xfer_args = OST_TRY(read_xfer(r));
        a.ssh_args = OST_TRY(read_ssh(r));
        return a;
    }
    if (name == "get") {
        GetArgs a;
        a.link = OST_TRY(r.text("link"));
        a.dest = r.opt_text("dest");
        a.passcode = r.opt_text("passcode");
        a.insecure = r.flag("insecure");
        a.server = r.opt_text("server");
        a.token = r.opt_text("token");
        a.https_only = r.flag("https_only");
        a.retry_args = OST_TRY(read_retry(r));
        a.xfer_args = OST_TRY(read_xfer(r));
        return a;
    }
    if (name == "send") {
        SendArgs a;
        a.link = OST_TRY(r.text("link"));
        a.paths = r.list("paths");
        a.email = r.opt_text("email");
        a.name = r.opt_text("name");
        a.passcode = r.opt_text("passcode");
        a.fields = r.list("fields");
        a.insecure = r.flag("insecure");
        a.server = r.opt_text("server");
        a.token = r.opt_text("token");
        a.ticket_host = r.opt_text("ticket_host");
        a.retry_args = OST_TRY(read_retry(r));
        a.xfer_args = OST_TRY(read_xfer(r));
        return a;
    }
    if (name == "spaces") return SpacesArgs{read_server(r), OST_TRY(read_retry(r))};
    if (name == "ls") {
        LsArgs a;
        a.place = OST_TRY(r.text("place"));
        a.server_args = read_server(r);
        a.retry_args = OST_TRY(read_retry(r));
        return a;
    }
    return std::nullopt;
}

// The benchmark's, the doctor's, the lab listener's and the far side's commands; nothing for any other.
std::optional<Result<Commands>> lab_command(Reader& r, const std::string& name) {
    if (name == "bench") {
        BenchArgs a;
        a.host = r.opt_text("host");
        a.size = OST_TRY(r.text("size"));
        a.time = r.opt_f64("time");
        a.xfer_args = OST_TRY(read_xfer(r, IfExistsOption::Without));
        a.ssh_args = OST_TRY(read_ssh(r));
        return a;
    }
    if (name == "doctor") {
        DoctorArgs a;
        a.host = r.opt_text("host");
        a.paths = r.list("paths");
        a.size = OST_TRY(r.text("size"));
        a.far_paths = r.list("far_paths");
        a.quiet = r.flag("quiet");
        a.doctor_ssh.ssh_port = r.opt_port("ssh_port");
        a.doctor_ssh.identity = r.opt_text("identity");
        a.doctor_ssh.ssh_option = r.list("ssh_option");
        a.doctor_ssh.ssh = OST_TRY(r.text("ssh"));
        a.doctor_ssh.remote_path = OST_TRY(r.text("remote_path"));
        return a;
    }
    if (name == "serve") return Serve{OST_TRY(r.text("job"))};
    if (name == "listen") {
        ListenArgs a;
        a.bind = OST_TRY(r.text("bind"));
        a.key_file = OST_TRY(r.text("key_file"));
        a.sink = r.flag("sink");
        a.dir = r.opt_text("dir");
        a.once = r.flag("once");
        a.quiet = r.flag("quiet");
        a.lanes = OST_TRY(r.u64("lanes"));
        return a;
    }
    if (name == "daemon") {
        DaemonArgs a;
        a.port = OST_TRY(r.port("port"));
        a.workers = r.opt_u64("workers");
        a.max_sessions = OST_TRY(r.u64("max_sessions"));
        a.quiet = r.flag("quiet");
        return a;
    }
    if (name == "keygen") return Keygen{};
    if (name == "relay") return Relay{OST_TRY(r.port("port"))};
    return std::nullopt;
}

}  // namespace

Result<Commands> commands_from_matches(Matches& m) {
    if (m.command.empty()) return fail("a subcommand is required but one was not provided");
    Reader r(m);
    const std::string& name = m.command;
    if (auto command = client_command(r, name)) return std::move(*command);
    if (auto command = lab_command(r, name)) return std::move(*command);
    return failf("the subcommand '{}' wasn't recognized", name);
}

}  // namespace ostrand::cli
