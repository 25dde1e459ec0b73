#include "core/own/driver.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/child.hpp"
#include "core/own/driver_package.hpp"
#include "core/supervisor.hpp"
#include "core/text.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::own::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view log_target = "ombrafell_core::own::driver";
constexpr auto check_limit = 30s;
constexpr auto elevated_limit = 180s;

constexpr std::string_view powershell_program = "powershell";
constexpr std::string_view netsh_program = "netsh";
constexpr std::string_view tool_path = "tools/BrellmoorVhfGamepadDeviceSetup";
constexpr std::string_view inf_path = "driver/BrellmoorVhfGamepad.inf";
constexpr std::string_view certificate_path = "ombrafell-driver.cer";

// The elevated set-up's own exit code when a file of the package is not the one the build
// staged.
constexpr int changed_files_code = 222;

// The program as the system's own search would find it: the first executable file of that
// name on PATH. Nothing found is the same `Io` a failed start gives.
Result<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (folder.empty()) folder = ".";
        fs::path candidate = fs::path(folder) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return CoreError::io_errno(ENOENT);
}

Result<supervisor::Output> run_named(std::string_view label, std::string_view name, std::vector<std::string> args,
                                     std::chrono::nanoseconds limit) {
    auto program = OMB_TRY(on_path(name));
    return supervisor::run(label, {std::move(program), std::move(args)}, limit);
}

CoreError failed(std::string_view label, std::string detail) {
    return error::Failed{std::string(label), std::move(detail)};
}

// A path a script can carry exactly: valid UTF-8, and no double quote, which no Windows
// path holds.
Status scriptable(std::string_view label, const fs::path& path) {
    const std::string text = path.string();
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = text::scalar_at(text, i);
        if (scalar.code == 0xFFFD && scalar.length == 1) {
            return failed(label, fmt::format("the path {} is not valid UTF-8", error::quoted(text)));
        }
        i += scalar.length;
    }
    if (text.find('"') != std::string::npos) {
        return failed(label, fmt::format("the path {} holds a double quote", error::quoted(text)));
    }
    return {};
}

bool is_single_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

// `text` with every single-quote character written twice.
std::string double_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = text::scalar_at(text, i);
        const auto piece = text.substr(i, scalar.length);
        out += piece;
        if (is_single_quote(scalar.code)) out += piece;
        i += scalar.length;
    }
    return out;
}

void append_utf16le(std::string& out, char32_t c) {
    auto unit = [&](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    if (c < 0x10000) {
        unit(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        unit(static_cast<char16_t>(0xD800 + (c >> 10)));
        unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The file's SHA-256 in upper-case hexadecimal, as Get-FileHash gives it; nothing when the
// file cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in || sodium_init() < 0) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<char, 65'536> buffer{};
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A file of the package that the elevated run uses: the script variable that names its copy,
// the copy's name in the private folder, and the file (or folder) in the package.
struct Copied {
    std::string_view variable;
    fs::path name;
    fs::path source;
};

// The package folder is the user's to write, so a process of the user could change a file in it
// between the elevated run's check and its use. The run therefore first makes a fresh folder in
// the system's temporary folder that only administrators and the system can write (made with
// those rights in one step, so nobody else ever could), and copies the files into it; everything
// after this start checks and uses only the copies. The script's body goes between this start
// and `private_copies_end`, which removes the folder whatever happens.
std::string private_copies(std::initializer_list<Copied> files) {
    std::string script =
        "$dir = Join-Path $env:SystemRoot ('Temp\\Ombrafell-' + [guid]::NewGuid().ToString('N')); "
        "$acl = New-Object System.Security.AccessControl.DirectorySecurity; "
        "$acl.SetAccessRuleProtection($true, $false); "
        "'S-1-5-32-544', 'S-1-5-18' | ForEach-Object { $acl.AddAccessRule((New-Object "
        "System.Security.AccessControl.FileSystemAccessRule((New-Object System.Security.Principal.SecurityIdentifier "
        "$_), 'FullControl', 'ContainerInherit, ObjectInherit', 'None', 'Allow'))) }; "
        "[System.IO.Directory]::CreateDirectory($dir, $acl) | Out-Null; ";
    for (const auto& f : files) script += fmt::format("{} = Join-Path $dir {}; ", f.variable, quote(f.name));
    script += "try { ";
    for (const auto& f : files) {
        script += fmt::format("Copy-Item -LiteralPath {} -Destination {} -Recurse; ", quote(f.source), f.variable);
    }
    return script;
}

constexpr std::string_view private_copies_end =
    " } finally { Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }";

Status elevated_removal(std::string_view label, std::string_view script) {
    const int code = OMB_TRY(run_elevated(label, script));
    // The removal scripts end with 0 whenever they ran: anything else means the prompt was
    // declined or elevation failed, and nothing was removed.
    if (code != 0) {
        return failed(label, fmt::format("it failed or was declined (exit code {})", code));
    }
    return {};
}

}  // namespace

// g++ 12 wrongly warns that libstdc++ copies overlapping memory when a string literal is put
// before a temporary string (-Wrestrict, optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string quote_text(std::string_view text) { return "'" + double_quotes(text) + "'"; }
#pragma GCC diagnostic pop

std::string quote(const fs::path& path) { return quote_text(path.string()); }

std::string encode_command(std::string_view script) {
    std::string bytes;
    bytes.reserve(script.size() * 2);
    for (std::size_t i = 0; i < script.size();) {
        const auto scalar = text::scalar_at(script, i);
        append_utf16le(bytes, scalar.code);
        i += scalar.length;
    }
    return base64(bytes);
}

Result<fs::path> package() {
    const auto program = OMB_TRY(child::current_program());
    const auto missing = failed("virtual gamepad driver", "the gamepad-driver folder is missing; reinstall Ombrafell");
    if (!program.has_parent_path()) return missing;
    fs::path folder = program.parent_path() / "gamepad-driver";
    std::error_code ec;
    (void)fs::status(folder / tool_path, ec);
    if (ec || !fs::exists(folder / tool_path, ec)) return missing;
    return folder;
}

bool ready() {
    auto folder = package();
    if (!folder) return false;
    auto output = supervisor::run("gamepad driver status", {*folder / tool_path, {"status"}}, check_limit);
    return output && output->status.code == 0;
}

bool firewall_ready() {
    auto output = run_named("firewall rule check", netsh_program,
                            {"advfirewall", "firewall", "show", "rule", fmt::format("name={}", rule_name)},
                            check_limit);
    return output && output->status.code == 0;
}

Result<int> run_elevated(std::string_view label, std::string_view script) {
    const std::string outer = fmt::format(
        "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'powershell.exe' -ArgumentList "
        "'-NoProfile','-NonInteractive','-EncodedCommand','{}' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; "
        "exit $p.ExitCode",
        encode_command(script));
    auto output = OMB_TRY(run_named(label, powershell_program,
                                    {"-NoProfile", "-NonInteractive", "-EncodedCommand", encode_command(outer)},
                                    elevated_limit));
    // A PowerShell ended by a signal never returned the elevated run's code.
    return output.status.code.value_or(-1);
}

Status install(bool driver, bool firewall, const fs::path& program, std::uint16_t port) {
    constexpr std::string_view label = "host setup";
    std::string script = "$ErrorActionPreference = 'Stop'; ";
    if (driver) {
        const auto folder = OMB_TRY(package());
        const fs::path drivers = fs::path(inf_path).parent_path();
        for (const auto& p : {folder / certificate_path, folder / tool_path, folder / drivers}) {
            OMB_TRY(scriptable(label, p));
        }
        // The INF goes with its whole folder, which holds the driver files it names; Windows
        // checks those against the package's signed catalog.
        script += private_copies({{"$cer", certificate_path, folder / certificate_path},
                                  {"$tool", fs::path(tool_path).filename(), folder / tool_path},
                                  {"$drivers", drivers, folder / drivers}});
        script += fmt::format("$inf = Join-Path $drivers {}; ", quote(fs::path(inf_path).filename()));
        // Before anything is installed, each copy the elevated run trusts must be the file the
        // build staged.
        const std::pair<std::string_view, std::string_view> files[] = {
            {"$cer", staged::certificate_sha256}, {"$tool", staged::tool_sha256}, {"$inf", staged::inf_sha256}};
        for (const auto& [copy, sha256] : files) {
            script += fmt::format("if ((Get-FileHash -LiteralPath {} -Algorithm SHA256).Hash -ne '{}') {{ exit {} }}; ",
                                  copy, sha256, changed_files_code);
        }
    }
    if (firewall) {
        OMB_TRY(scriptable(label, program));
        script += fmt::format(
            "Remove-NetFirewallRule -DisplayName {0} -ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName {0} "
            "-Direction Inbound -Action Allow -Protocol UDP -LocalPort {1} -Program {2} -Profile Any | Out-Null; ",
            quote_text(rule_name), port, quote(program));
    }
    if (driver) {
        // The INF reaches the tool in double quotes, as one argument.
        script +=
            "Import-Certificate -FilePath $cer -CertStoreLocation Cert:\\LocalMachine\\Root | Out-Null; "
            "Import-Certificate -FilePath $cer -CertStoreLocation Cert:\\LocalMachine\\TrustedPublisher | Out-Null; "
            "$p = Start-Process -FilePath $tool -ArgumentList 'install','--inf',\"`\"$inf`\"\" -Wait -PassThru "
            "-WindowStyle Hidden; if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) { exit $p.ExitCode }; ";
    }
    script += "exit 0";
    if (driver) script += private_copies_end;
    const int code = OMB_TRY(run_elevated(label, script));
    if (driver && code == changed_files_code) {
        return failed("virtual gamepad driver", "the gamepad driver's files were changed; reinstall Ombrafell");
    }
    if (code != 0) {
        return failed(label, fmt::format("it failed or was declined (exit code {})", code));
    }
    return {};
}

Status uninstall() {
    constexpr std::string_view label = "remove gamepad driver";
    const auto folder = OMB_TRY(package());
    const auto tool = folder / tool_path;
    const auto certificate = folder / certificate_path;
    for (const auto& p : {certificate, tool}) OMB_TRY(scriptable(label, p));
    // The package folder is the user's to write: the elevated run starts its copy of the tool,
    // and takes the thumbprint to remove from its copy of the certificate file, only when the
    // copy is the file the build staged; the rest of the removal goes on either way. Without the
    // certificate file there is no thumbprint, and a store path with an empty one names the
    // whole store. The same checks made here tell the log which step the elevated run skips.
    namespace logging = ombrafell_stream::logging;
    std::error_code ec;
    if (!fs::exists(certificate, ec)) {
        logging::warn(log_target, "the driver certificate file is missing: its certificate stays in the stores",
                      {logging::field("path", certificate.string())});
    } else if (file_sha256(certificate) != staged::certificate_sha256) {
        logging::warn(log_target, "the driver certificate file was changed: its certificate stays in the stores",
                      {logging::field("path", certificate.string())});
    }
    if (file_sha256(tool) != staged::tool_sha256) {
        logging::warn(log_target, "the device-setup tool was changed: it is not run",
                      {logging::field("path", tool.string())});
    }
    const auto if_staged = [](std::string_view copy, std::string_view sha256) {
        return fmt::format("if ((Get-FileHash -LiteralPath {} -Algorithm SHA256).Hash -eq '{}') {{ ", copy, sha256);
    };
    const std::string script =
        "$ErrorActionPreference = 'Continue'; " +
        private_copies({{"$tool", fs::path(tool_path).filename(), tool},
                        {"$cer", certificate_path, certificate}}) +
        fmt::format(
            "{}Start-Process -FilePath $tool -ArgumentList 'remove' -Wait -WindowStyle Hidden }}; Get-WindowsDriver "
            "-Online | Where-Object {{ $_.OriginalFileName -like '*BrellmoorVhfGamepad.inf' }} | ForEach-Object {{ "
            "pnputil /delete-driver $_.Driver /uninstall /force | Out-Null }}; $thumb = ''; {}$thumb = (New-Object "
            "System.Security.Cryptography.X509Certificates.X509Certificate2 $cer).Thumbprint }}; if ($thumb) {{ "
            "Remove-Item \"Cert:\\LocalMachine\\Root\\$thumb\" -ErrorAction SilentlyContinue }}; if ($thumb) {{ "
            "Remove-Item \"Cert:\\LocalMachine\\TrustedPublisher\\$thumb\" -ErrorAction SilentlyContinue }}; exit 0",
            if_staged("$tool", staged::tool_sha256), if_staged("$cer", staged::certificate_sha256)) +
        std::string(private_copies_end);
    return elevated_removal(label, script);
}

Status remove_firewall_rule() {
    if (!firewall_ready()) return {};
    return elevated_removal(
        "remove firewall rule",
        fmt::format("Remove-NetFirewallRule -DisplayName {} -ErrorAction SilentlyContinue; exit 0", quote_text(rule_name)));
}

}  // namespace ombrafell_core::own::driver
