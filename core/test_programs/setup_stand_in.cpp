// Recording stand-in for the outside programs of the host set-up: `powershell`, `netsh` and
// the gamepad driver's device-setup tool. It acts by the name it was started under, appends
// what it saw as JSON lines to the file named by OMBRAFELL_STAND_IN_RECORD, and follows the
// scenario file named by OMBRAFELL_STAND_IN_SCENARIO:
//   {"rule": null or {"name", "port", "program"},   the firewall rule as it stands
//    "elevation": true,                              whether the UAC prompt is accepted
//    "hang": "netsh" | "powershell" | "",            a program that never ends
//    "tool": {"status": 1, "install": 0, "remove": 0},  the device-setup tool's exit codes;
//                                                      a good install or removal changes "status"
//    "swap after copy": {path: text}}                another process of the user writes the
//                                                      text into that file as soon as the script
//                                                      has copied it (or a folder holding it)
// `powershell` checks the outer script's exact form, decodes both encoded levels, and
// interprets only the statements the set-up scripts use. It computes the hashes the scripts
// check from the files themselves, and a certificate's thumbprint from its file (the first 40
// hexadecimal digits of its SHA-256: no certificate is parsed here). The machine's Windows
// folder ($env:SystemRoot) is the folder "Windows" beside the scenario file; a folder made with
// an access list is made with access for this user only, and the access list is recorded.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

void record(Json entry) {
    const std::string line = entry.dump() + "\n";
    const int fd = ::open(env("OMBRAFELL_STAND_IN_RECORD").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(97);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

Json scenario() {
    std::ifstream in(env("OMBRAFELL_STAND_IN_SCENARIO"));
    return Json::parse(in);
}

void save(const Json& s) {
    std::ofstream(env("OMBRAFELL_STAND_IN_SCENARIO")) << s.dump();
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

std::optional<std::string> base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const auto at = alphabet.find(c);
            if (at == std::string::npos || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(at);
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// -EncodedCommand's text: base64 of UTF-16LE.
std::optional<std::string> decode_command(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        char32_t u = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes->size()) {
            const char32_t low =
                static_cast<unsigned char>((*bytes)[i + 2]) | (static_cast<unsigned char>((*bytes)[i + 3]) << 8);
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, u);
    }
    return out;
}

// The length of the single-quote character at `i` (' or U+2018..U+201B in UTF-8), or 0.
std::size_t single_quote_at(std::string_view s, std::size_t i) {
    if (s[i] == '\'') return 1;
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(s[i + 2]);
        if (third >= 0x98 && third <= 0x9B) return 3;
    }
    return 0;
}

struct Token {
    enum Kind { bare, single, dquote, comma, pipe } kind;
    std::string text;
};

// The script's statements, split at semicolons outside strings, each as its tokens and
// its text.
struct Statement {
    std::vector<Token> tokens;
    std::string text;
};

std::vector<Statement> parse(std::string_view s) {
    std::vector<Statement> out(1);
    std::string bare;
    int depth = 0;  // of braces: a block's semicolons stay inside its statement
    auto flush = [&] {
        if (!bare.empty()) out.back().tokens.push_back({Token::bare, std::move(bare)});
        bare.clear();
    };
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (const auto q = single_quote_at(s, i)) {
            flush();
            std::string value;
            i += q;
            for (;;) {
                if (i >= s.size()) {
                    out.back().tokens.push_back({Token::bare, "<unterminated string>"});
                    break;
                }
                if (const auto q1 = single_quote_at(s, i)) {
                    if (i + q1 < s.size()) {
                        if (const auto q2 = single_quote_at(s, i + q1)) {
                            value += s.substr(i, q1);
                            i += q1 + q2;
                            continue;
                        }
                    }
                    i += q1;
                    out.back().tokens.push_back({Token::single, value});
                    break;
                }
                value += s[i++];
            }
            continue;
        }
        if (c == '"') {
            flush();
            // A backtick takes the character after it as it is.
            auto end = i + 1;
            while (end < s.size() && s[end] != '"') end += s[end] == '`' ? 2 : 1;
            end = std::min(end, s.size());
            out.back().tokens.push_back({Token::dquote, std::string(s.substr(i + 1, end - i - 1))});
            i = end == s.size() ? s.size() : end + 1;
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}') --depth;
        if (c == ';' && depth == 0) {
            flush();
            out.back().text = std::string(s.substr(start, i - start));
            out.emplace_back();
            start = ++i;
            while (i < s.size() && s[i] == ' ') start = ++i;
            continue;
        }
        if (c == ' ') {
            flush();
        } else if (c == ',') {
            flush();
            out.back().tokens.push_back({Token::comma, ","});
        } else if (c == '|') {
            flush();
            out.back().tokens.push_back({Token::pipe, "|"});
        } else {
            bare += c;
        }
        ++i;
    }
    flush();
    out.back().text = std::string(s.substr(start));
    if (out.back().tokens.empty()) out.pop_back();
    return out;
}

// A command's named parameters: each "-Name" with the values after it (a comma-separated
// list gives several), up to the next parameter or pipe.
std::map<std::string, std::vector<Token>> parameters(const std::vector<Token>& tokens, std::size_t from) {
    std::map<std::string, std::vector<Token>> out;
    std::string current;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.kind == Token::pipe) break;
        if (t.kind == Token::bare && t.text.size() > 1 && t.text[0] == '-') {
            current = t.text;
            out[current];
        } else if (t.kind != Token::comma) {
            out[current].push_back(t);
        }
    }
    return out;
}

// Splits a command line as a Windows program does.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && slashes == 0) arg += line[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// Runs a program and gives its exit code. Linux keeps only 8 bits of it, so the stand-in
// tool also leaves its whole code in a file.
int run_program(const std::string& path, const std::vector<std::string>& args) {
    const std::string exit_file = env("OMBRAFELL_STAND_IN_SCENARIO") + ".exit";
    ::unlink(exit_file.c_str());
    ::setenv("OMBRAFELL_STAND_IN_EXIT", exit_file.c_str(), 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (std::ifstream whole(exit_file); whole) {
        int code = 0;
        if (whole >> code) return code;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The SHA-256 of the file in upper-case hexadecimal, as Get-FileHash gives it; nothing when
// the file cannot be read.
std::optional<std::string> file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A double-quoted string's text with the script's variables put in and its backtick escapes
// undone.
std::string expand(std::string_view text, const std::map<std::string, std::string>& vars) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '`' && i + 1 < text.size()) {
            out += text[i + 1];
            i += 2;
        } else if (text[i] == '$') {
            auto end = i + 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            const auto it = vars.find(std::string(text.substr(i, end - i)));
            out += it != vars.end() ? it->second : std::string();
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string value(const std::map<std::string, std::vector<Token>>& params, const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() || it->second.empty() ? std::string() : it->second.front().text;
}

// The elevated script as it runs: its variables, the exit code of the process it started
// last, whether an error ends it, and the access list it is building.
struct Run {
    std::map<std::string, std::string> vars;
    int last_exit = 0;
    bool stop = true;
    bool acl_inherits = true;
    std::vector<std::string> acl_allowed;
};

// A token's value: a string's text, or a variable's value.
std::string resolve(Run& run, const Token& t) {
    if (t.kind == Token::bare && t.text.starts_with('$') && run.vars.count(t.text) != 0) return run.vars[t.text];
    if (t.kind == Token::dquote) return expand(t.text, run.vars);
    return t.text;
}

// A named parameter's first value, resolved; empty when it has none.
std::string argument(Run& run, const std::map<std::string, std::vector<Token>>& params, const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() || it->second.empty() ? std::string() : resolve(run, it->second.front());
}

std::string random_hex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = randombytes_uniform(256);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The machine's Windows folder: "Windows" beside the scenario file.
std::string windows_folder() {
    const std::string scenario_path = env("OMBRAFELL_STAND_IN_SCENARIO");
    return scenario_path.substr(0, scenario_path.rfind('/') + 1) + "Windows";
}

// The writes of another process of the user that wait for the copy of `from`.
void after_copy(const std::string& from) {
    const Json swaps = scenario().value("swap after copy", Json::object());
    for (const auto& [path, text] : swaps.items()) {
        if (path != from && !path.starts_with(from + "/")) continue;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text.get<std::string>();
        record({{"program", "user"}, {"step", "swap"}, {"path", path}});
    }
}

void step(Json fields) {
    Json entry{{"program", "powershell"}};
    for (auto& [k, v] : fields.items()) entry[k] = v;
    record(entry);
}

// Runs one statement; the exit code when it ends the script.
std::optional<int> run_statement(Run& run, const Statement& s) {
    const auto& t = s.tokens;
    const std::string first = t.empty() ? "" : t[0].text;
    const std::string try_open = "try { ";
    const std::string finally_open = " } finally { ";
    if (s.text.starts_with(try_open) && s.text.ends_with(" }") && s.text.rfind(finally_open) != std::string::npos) {
        // The cleanup runs however the body ends, and the body's exit code stays.
        const auto at = s.text.rfind(finally_open);
        std::optional<int> code;
        for (const auto& statement : parse(std::string_view(s.text).substr(try_open.size(), at - try_open.size()))) {
            if ((code = run_statement(run, statement))) break;
        }
        const auto from = at + finally_open.size();
        for (const auto& statement : parse(std::string_view(s.text).substr(from, s.text.size() - from - 2))) {
            if (auto cleanup = run_statement(run, statement)) return cleanup;
        }
        return code;
    }
    const std::string guard = "if ($thumb) { ";
    if (s.text.starts_with(guard) && s.text.ends_with(" }")) {
        // The statement inside runs only when the thumbprint is not empty.
        if (run.vars["$thumb"].empty()) return std::nullopt;
        const auto inner = parse(std::string_view(s.text).substr(guard.size(), s.text.size() - guard.size() - 2));
        for (const auto& statement : inner) {
            if (auto code = run_statement(run, statement)) return code;
        }
        return std::nullopt;
    }
    if (first == "if" && t.size() >= 12 && t[1].text == "((Get-FileHash" && t[2].text == "-LiteralPath" &&
        (t[3].kind == Token::single || t[3].text.starts_with('$')) && t[4].text == "-Algorithm" &&
        t[5].text == "SHA256).Hash" &&
        (t[6].text == "-ne" || t[6].text == "-eq") && t[7].kind == Token::single && t[8].text == ")" &&
        t[9].text == "{" && t.back().text == "}") {
        // The statement inside runs when the file's hash differs (-ne) or matches (-eq). A file
        // that cannot be read has no hash: an error, which goes on as a difference.
        const std::string open = "'" + t[7].text + "') { ";
        const auto body = s.text.find(open);
        const std::string path = resolve(run, t[3]);
        const auto hash = file_sha256(path);
        const bool matches = hash && same_ignoring_case(*hash, t[7].text);
        if (body == std::string::npos) {
            record({{"program", "powershell"}, {"unknown", s.text}});
            return 99;
        }
        if (!hash) {
            step({{"step", "check hash"}, {"path", path}, {"error", "cannot read the file"}});
            if (run.stop) return 1;
        } else {
            step({{"step", "check hash"}, {"path", path}, {"matches", matches}});
        }
        if (matches != (t[6].text == "-eq")) return std::nullopt;
        const auto from = body + open.size();
        for (const auto& statement : parse(std::string_view(s.text).substr(from, s.text.size() - from - 2))) {
            if (auto code = run_statement(run, statement)) return code;
        }
        return std::nullopt;
    }
    if (first == "$ErrorActionPreference" && t.size() == 3 && t[2].kind == Token::single) {
        run.stop = t[2].text == "Stop";
    } else if (first == "Remove-NetFirewallRule") {
        const auto p = parameters(t, 1);
        auto sc = scenario();
        const bool removed = sc["rule"].is_object() && sc["rule"]["name"] == value(p, "-DisplayName");
        if (removed) sc["rule"] = nullptr;
        save(sc);
        step({{"step", "remove rule"}, {"name", value(p, "-DisplayName")}, {"removed", removed}});
    } else if (first == "New-NetFirewallRule") {
        const auto p = parameters(t, 1);
        Json rule{{"name", value(p, "-DisplayName")}, {"direction", value(p, "-Direction")},
                  {"action", value(p, "-Action")},     {"protocol", value(p, "-Protocol")},
                  {"port", value(p, "-LocalPort")},    {"program", value(p, "-Program")},
                  {"profile", value(p, "-Profile")}};
        auto sc = scenario();
        sc["rule"] = rule;
        save(sc);
        step({{"step", "new rule"}, {"rule", rule}});
    } else if (t.size() == 3 && first.starts_with('$') && t[1].text == "=" && t[2].kind == Token::single) {
        run.vars[first] = t[2].text;
    } else if (s.text == "$dir = Join-Path $env:SystemRoot ('Temp\\Ombrafell-' + [guid]::NewGuid().ToString('N'))") {
        run.vars["$dir"] = windows_folder() + "/Temp/Ombrafell-" + random_hex(16);
    } else if (t.size() == 5 && first.starts_with('$') && t[1].text == "=" && t[2].text == "Join-Path" &&
               t[4].kind == Token::single) {
        run.vars[first] = resolve(run, t[3]) + "/" + t[4].text;
    } else if (s.text == "$acl = New-Object System.Security.AccessControl.DirectorySecurity") {
        run.acl_inherits = true;
        run.acl_allowed.clear();
    } else if (s.text == "$acl.SetAccessRuleProtection($true, $false)") {
        run.acl_inherits = false;
    } else if (s.text.ends_with(" | ForEach-Object { $acl.AddAccessRule((New-Object "
                                "System.Security.AccessControl.FileSystemAccessRule((New-Object "
                                "System.Security.Principal.SecurityIdentifier $_), 'FullControl', "
                                "'ContainerInherit, ObjectInherit', 'None', 'Allow'))) }")) {
        for (const auto& token : t) {
            if (token.kind == Token::pipe) break;
            if (token.kind == Token::single) run.acl_allowed.push_back(token.text);
        }
    } else if (s.text == "[System.IO.Directory]::CreateDirectory($dir, $acl) | Out-Null") {
        // This user stands for the administrators: nobody else may enter the folder.
        const std::string path = run.vars["$dir"];
        std::error_code ec;
        fs::create_directories(path, ec);
        if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
        step({{"step", "create folder"}, {"path", path}, {"allowed", run.acl_allowed}, {"inherits", run.acl_inherits}});
        if (ec && run.stop) return 1;
    } else if (first == "Copy-Item") {
        const auto p = parameters(t, 1);
        const auto from = argument(run, p, "-LiteralPath");
        const auto to = argument(run, p, "-Destination");
        // The file or folder, whole.
        std::error_code ec;
        fs::copy(from, to, fs::copy_options::recursive, ec);
        if (ec) {
            step({{"step", "copy"}, {"from", from}, {"to", to}, {"error", ec.message()}});
            if (run.stop) return 1;
        } else {
            step({{"step", "copy"}, {"from", from}, {"to", to}});
            after_copy(from);
        }
    } else if (first == "Remove-Item" && t.size() > 2 && t[1].text == "-LiteralPath") {
        const std::string path = resolve(run, t[2]);
        std::error_code ec;
        fs::remove_all(path, ec);
        step({{"step", "remove folder"}, {"path", path}});
    } else if (first == "Import-Certificate") {
        const auto p = parameters(t, 1);
        const auto path = value(p, "-FilePath");
        step({{"step", "import certificate"},
              {"path", run.vars.count(path) ? run.vars[path] : path},
              {"store", value(p, "-CertStoreLocation")}});
    } else if (first == "Start-Process" || (first == "$p" && t.size() > 2 && t[2].text == "Start-Process")) {
        const auto p = parameters(t, first == "$p" ? 3 : 1);
        std::string line;
        for (const auto& a : p.at("-ArgumentList")) line += (line.empty() ? "" : " ") + resolve(run, a);
        const auto file = argument(run, p, "-FilePath");
        const auto argv = split_command_line(line);
        step({{"step", "start process"}, {"file", file}, {"command line", line}, {"argv", argv}});
        run.last_exit = run_program(file, argv);
    } else if (s.text == "if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) { exit $p.ExitCode }") {
        if (run.last_exit != 0 && run.last_exit != 3010) return run.last_exit;
    } else if (s.text ==
               "Get-WindowsDriver -Online | Where-Object { $_.OriginalFileName -like '*BrellmoorVhfGamepad.inf' } | "
               "ForEach-Object { pnputil /delete-driver $_.Driver /uninstall /force | Out-Null }") {
        step({{"step", "delete driver packages"}});
    } else if (first == "$thumb" && t.size() == 5 && t[4].text.starts_with('$') &&
               t[4].text.ends_with(").Thumbprint")) {
        // A certificate that cannot be read leaves the thumbprint empty.
        const std::string path = run.vars[t[4].text.substr(0, t[4].text.size() - std::string(").Thumbprint").size())];
        const auto hash = file_sha256(path);
        run.vars["$thumb"] = hash ? hash->substr(0, 40) : "";
        step({{"step", "certificate thumbprint"}, {"path", path}, {"thumbprint", run.vars["$thumb"]}});
        if (!hash && run.stop) return 1;
    } else if (first == "Remove-Item" && t.size() > 1 && t[1].kind == Token::dquote) {
        step({{"step", "remove item"}, {"path", expand(t[1].text, run.vars)}});
    } else if (first == "exit" && t.size() == 2) {
        return std::atoi(t[1].text.c_str());
    } else {
        record({{"program", "powershell"}, {"unknown", s.text}});
        if (run.stop) return 99;
    }
    return std::nullopt;
}

// Interprets the elevated script; the exit code it ends with.
int interpret(const std::string& script) {
    Run run;
    for (const auto& s : parse(script)) {
        if (auto code = run_statement(run, s)) return *code;
    }
    return 0;
}

int powershell(const std::vector<std::string>& args) {
    const std::string prefix =
        "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'powershell.exe' -ArgumentList "
        "'-NoProfile','-NonInteractive','-EncodedCommand','";
    const std::string suffix = "' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode";
    Json entry{{"program", "powershell"}, {"args", args}};
    const auto sc = scenario();
    if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-EncodedCommand") {
        entry["error"] = "unexpected arguments";
        record(entry);
        return 98;
    }
    const auto outer = decode_command(args[3]);
    if (!outer) {
        entry["error"] = "outer script not encoded";
        record(entry);
        return 98;
    }
    entry["outer"] = *outer;
    std::optional<std::string> inner;
    if (outer->size() > prefix.size() + suffix.size() && outer->starts_with(prefix) && outer->ends_with(suffix)) {
        inner = decode_command(std::string_view(*outer).substr(prefix.size(), outer->size() - prefix.size() - suffix.size()));
    }
    if (!inner) {
        entry["error"] = "outer script of another form";
        record(entry);
        return 98;
    }
    entry["inner"] = *inner;
    entry["elevated"] = sc.value("elevation", true);
    record(entry);
    if (sc.value("hang", "") == "powershell") hang();
    if (!sc.value("elevation", true)) return 1;
    return interpret(*inner);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 95;
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (name == "powershell") return powershell(args);
    const auto sc = scenario();
    record({{"program", name}, {"args", args}});
    if (name == "netsh") {
        if (sc.value("hang", "") == "netsh") hang();
        return sc["rule"].is_object() ? 0 : 1;
    }
    if (name == "BrellmoorVhfGamepadDeviceSetup") {
        const auto& tool = sc["tool"];
        const int code = args.empty() ? 2 : tool.value(args[0], 2);
        // What the tool changes: the driver is in place after an install, gone after a removal.
        if (!args.empty() && (args[0] == "install" || args[0] == "remove") && (code == 0 || code == 3010)) {
            auto changed = sc;
            changed["tool"]["status"] = args[0] == "install" ? 0 : 1;
            save(changed);
        }
        if (const auto exit_file = env("OMBRAFELL_STAND_IN_EXIT"); !exit_file.empty()) {
            std::ofstream(exit_file) << code;
        }
        return code;
    }
    return 96;
}
