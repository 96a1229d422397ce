// The verdict over a whole medium: each loader's analysis (machine, digest, signers, SBAT,
// security version) against the Secure Boot data, and the findings a person reads before the
// stick is erased. A report refuses the job when one finding says so.
#include "boot_check/check.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "boot_check/pe_image.hpp"
#include "boot_check/signers.hpp"

namespace vessik::boot_check {
namespace {

// Turns the loaders found on a medium into one report of verdicts and sentences, working on bytes
// already in memory. judge_medium sends each loader through analyse, which settles on at most one
// revocation reason, and then through loader_findings, which words it. Beside the public report,
// Analysis carries the values that the wording needs and the report lacks, so the report is moved
// out only once the sentences exist. analyse_loader takes the same path but stops before the
// wording. Whether the job is refused is read back from the levels of the findings.
struct Analysis {
    LoaderReport report;
    bool valid = false;
    std::vector<Signer> signers;
    std::optional<std::string> sbat_detail;  // "grub 3 < 5", for the finding
    std::optional<SecurityVersion> svn_minimum;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Nine digits at most keep the value at 999,999,999 or below, which fits 32 bits and leaves
// std::stoul nothing to throw on. Empty or non-numeric text gives nullopt, which analyse counts as
// below every minimum.
std::optional<std::uint32_t> generation_of(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
}

Analysis analyse(const LoaderFile& loader, const SecureBootData& data) {
    Analysis a;
    a.report.path = loader.path;
    a.report.arch = "unknown";
    const auto pe = parse_pe(loader.bytes);
    // Bytes that do not parse leave valid false, arch "unknown" and the digest empty;
    // loader_findings then says so and stops.
    if (!pe) return a;
    a.valid = true;
    a.report.arch = pe->arch;
    const auto digest = authenticode_sha256(loader.bytes, *pe);
    a.report.authenticode_sha256 = hex(digest);
    a.signers = signers_of(pe_signatures(loader.bytes, *pe), data.certificates);
    for (const auto& s : a.signers) a.report.signers.push_back(s.name);
    a.report.sbat = pe->sbat;
    if (pe->svn) a.report.svn = pe->svn->text();

    // Why an up-to-date PC refuses it, the most widely applied reason first.
    if (const auto list = data.dbx.find(pe->arch); list != data.dbx.end()) {
        // The lists are kept per architecture and hold fixed-size keys, so the digest is copied
        // into one before the lookup.
        Sha256 key{};
        std::ranges::copy(digest, key.begin());
        if (list->second.contains(key)) a.report.revoked = "dbx";
    }
    // Each later test runs only while no reason is set, so the order of the blocks decides which
    // one is reported.
    if (!a.report.revoked) {
        for (const auto& [component, generation] : pe->sbat) {
            const auto have = generation_of(generation);
            for (const auto& [name, minimum] : data.sbat_level) {
                // With grub,3 on the loader and a minimum of 5 for grub, 3 >= 5 fails and the
                // loader is revoked with the detail "grub,3 < grub,5". A component that the level
                // does not list is passed over.
                if (name != component || (have && *have >= minimum)) continue;
                a.report.revoked = "sbat";
                a.sbat_detail =
                    component + "," + generation + " < " + name + "," + std::to_string(minimum);
                break;
            }
            if (a.report.revoked) break;
        }
    }
    // svn_minimum may stay set for a loader that meets it; the wording reads it only when the
    // reason is "svn".
    if (!a.report.revoked && pe->svn) {
        a.svn_minimum = data.boot_manager_minimum();
        if (a.svn_minimum && *pe->svn < *a.svn_minimum) a.report.revoked = "svn";
    }
    // all_of is true for an empty list, so without the emptiness test an unsigned loader would
    // count as revoked by certificate. One signer that is unknown or not marked revoked_optionally
    // is enough to avoid this verdict.
    if (!a.report.revoked && !a.signers.empty() &&
        std::ranges::all_of(
            a.signers, [](const Signer& s) { return s.trusted && s.trusted->revoked_optionally; }))
        a.report.revoked = "certificate";
    return a;
}

void add(std::vector<Finding>& findings, const char* level, std::string text) {
    findings.push_back({level, std::move(text)});
}

// Appends the revocation sentence first, then at most one about the signers. The dereferences of
// sbat_detail, svn and svn_minimum rely on analyse having set them together with the matching
// reason.
void loader_findings(const Analysis& a, Mode mode, std::vector<Finding>& out) {
    const auto& path = a.report.path;
    if (!a.valid) {
        add(out, "warning", path + ": 不是有效的 EFI 程序，电脑不会启动它。");
        return;
    }
    // An empty optional equals none of these strings, so a loader without a reason falls through
    // the whole chain.
    const auto& revoked = a.report.revoked;
    if (revoked == "dbx")
        add(out, "warning",
            path +
                ": 已被微软列入吊销列表（DBX），开启安全启动的已更新电脑都会拒绝启动它"
                "（“Security Violation”）。请改用更新的镜像。");
    else if (revoked == "sbat")
        add(out, "warning",
            path + ": SBAT 代数低于 shim 的最新吊销级别（" + *a.sbat_detail +
                "），开启安全启动的已更新电脑都会拒绝启动它（“SBAT self-check failed”）。"
                "请改用更新的镜像。");
    else if (revoked == "svn")
        add(out, "warning",
            path + ": Windows 启动管理器的安全版本 " + *a.report.svn + " 低于最低要求 " +
                a.svn_minimum->text() +
                "，装有微软可选安全启动更新（CVE-2023-24932）的电脑会拒绝启动它"
                "（“Secure boot version check failed”）。请改用更新的镜像。");
    else if (revoked == "certificate")
        add(out, "warning",
            path +
                ": 仅由 Microsoft Windows Production PCA 2011 签名，装有微软可选安全启动更新"
                "（CVE-2023-24932）的电脑会拒绝启动它。请改用由 Windows UEFI CA 2023 "
                "签名的镜像。");
    if (revoked == "certificate" && mode == Mode::windows)
        add(out, "info",
            "写入时加上 --boot-manager 2023，U 盘将改用由 Windows UEFI CA 2023 签名的启动管理器。");

    // Returning here also guarantees that signers.front() below has an element.
    if (a.signers.empty()) {
        add(out, "warning", path + ": 没有签名，只能在关闭安全启动后启动。");
        return;
    }
    const bool any_microsoft =
        std::ranges::any_of(a.signers, [](const Signer& s) { return s.trusted != nullptr; });
    if (!any_microsoft) {
        add(out, "info",
            path + ": 由 " + a.signers.front().name +
                " 签名，不是微软的证书，只能经由 shim 启动（或关闭安全启动）。");
        return;
    }
    // Signers without a known certificate are ignored, which would make the test true for a list
    // of nothing else; the any_microsoft return above rules that out. A loader signed under both
    // 2011 and 2023 fails both tests and gets no warning.
    const auto only = [&](int year) {
        return std::ranges::all_of(
            a.signers, [&](const Signer& s) { return !s.trusted || s.trusted->year == year; });
    };
    // The certificate reason has already produced its own warning about the 2011 signature, so
    // this one is held back.
    if (only(2011) && revoked != "certificate")
        add(out, "warning",
            path + ": 仅由微软 2011 年的证书签名，只信任 2023 年证书的电脑会拒绝启动它。");
    else if (only(2023))
        add(out, "warning",
            path + ": 仅由微软 2023 年的证书签名，尚未装入 2023 年证书的电脑会拒绝启动它。");
}

}  // namespace

// Depends on the exact level string "refuse", which judge_medium gives to a Windows ISO without
// partitions in raw mode.
bool CheckReport::refused() const {
    return std::ranges::any_of(findings, [](const Finding& f) { return f.level == "refuse"; });
}

std::string_view mode_name(Mode mode) {
    return mode == Mode::windows ? "windows" : "raw";
}

LoaderReport analyse_loader(const LoaderFile& loader, const SecureBootData& data) {
    return analyse(loader, data).report;
}

CheckReport judge_medium(const std::string& image, Mode mode, const Medium& medium,
                         const SecureBootData& data) {
    CheckReport report{.image = image, .mode = mode, .loaders = {}, .findings = {}};
    const auto& f = medium.facts;
    // Set once a finding about the medium itself has been made; it holds back the missing-x64
    // warning, which would add little to it.
    bool medium_said = false;
    if (mode == Mode::raw && windows_iso_without_partitions(f)) {
        add(report.findings, "refuse", std::string(text_choose_windows_mode));
        medium_said = true;
    } else if (mode == Mode::raw && !f.mbr_boot_signature && !f.gpt && !f.el_torito_efi) {
        add(report.findings, "warning",
            "镜像没有 MBR 启动标志、GPT 或 El Torito 引导映像，就 Vessik 所知无法从它启动。");
        medium_said = true;
    }
    // Collected apart because the x64 warning is known only after the loop and still has to stand
    // before the loaders' own findings.
    std::vector<Finding> per_loader;
    bool x64 = false;
    for (const auto& loader : medium.loaders) {
        auto a = analyse(loader, data);
        x64 = x64 || a.report.arch == "x64";
        // Has to run before the report is moved out on the next line, since the sentences read its
        // path and reason.
        loader_findings(a, mode, per_loader);
        report.loaders.push_back(std::move(a.report));
    }
    if (!x64 && !medium_said)
        add(report.findings, "warning",
            "没有 x64 引导程序：常见的 64 位电脑无法以 UEFI 方式启动它。");
    // The same sentence for several loaders (one finding each) says nothing new.
    for (auto& finding : per_loader)
        if (std::ranges::find_if(report.findings, [&](const Finding& seen) {
                // Texts are compared, not levels. Most sentences start with the loader's path, so
                // the usual repeat is the --boot-manager hint, which names no loader.
                return seen.text == finding.text;
            }) == report.findings.end())
            report.findings.push_back(std::move(finding));
    return report;
}

// Absent svn and revoked values are written as null, so each loader object has the same keys.
// Starting from json::array() makes empty lists come out as [] and not null.
nlohmann::json to_json(const CheckReport& report) {
    auto loaders = nlohmann::json::array();
    for (const auto& l : report.loaders) {
        auto sbat = nlohmann::json::array();
        for (const auto& [component, generation] : l.sbat) sbat.push_back({component, generation});
        loaders.push_back(
            {{"path", l.path},
             {"arch", l.arch},
             {"authenticode_sha256", l.authenticode_sha256},
             {"signers", l.signers},
             {"sbat", std::move(sbat)},
             {"svn", l.svn ? nlohmann::json(*l.svn) : nlohmann::json(nullptr)},
             {"revoked", l.revoked ? nlohmann::json(*l.revoked) : nlohmann::json(nullptr)}});
    }
    auto findings = nlohmann::json::array();
    for (const auto& f : report.findings)
        findings.push_back({{"level", f.level}, {"text", f.text}});
    return {{"image", report.image},
            {"mode", mode_name(report.mode)},
            {"loaders", std::move(loaders)},
            {"findings", std::move(findings)}};
}

}  // namespace vessik::boot_check
