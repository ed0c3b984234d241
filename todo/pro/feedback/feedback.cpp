#include "todo/pro/feedback/feedback.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "todo/pro/account/client.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::feedback {

namespace {

using account::DecodeObject;
using account::DecodeString;

constexpr std::size_t kMaxMessage = 3500;        // code points
constexpr std::size_t kMaxContact = 160;         // code points
constexpr std::size_t kMaxAttachments = 6;
constexpr std::size_t kMaxAttachmentURL = 512;   // bytes
constexpr std::size_t kMaxFilename = 255;        // code points
constexpr std::size_t kMaxAnswer = 64 * 1024;
constexpr auto kSubmitLimit = std::chrono::seconds(20);
constexpr auto kUploadLimit = std::chrono::seconds(90);

std::string userAgent() { return "KYV-Zido/" + release::Build().version; }

// "linux-amd64" as its two halves, "linux" and "amd64".
std::pair<std::string_view, std::string_view> osArch() {
    std::string_view p = release::kPlatform;
    std::size_t dash = p.find('-');
    return {p.substr(0, dash), p.substr(dash + 1)};
}

std::string decorated(std::string_view message) {
    auto [os, arch] = osArch();
    return fmt::format("{}\n\n--- KYV Zido v{} | {}/{} ---", message, release::Build().version, os, arch);
}

// atext of an address, with "." allowed: printable ASCII without the specials, and any non-ASCII
// character.
bool atext(unsigned char c) {
    if (c >= 0x80) return true;
    if (c < '!' || c > '~') return false;
    return std::string_view("()<>[]:;@\\,\"").find(static_cast<char>(c)) == std::string_view::npos;
}

bool dotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s)
        if (!atext(c)) return false;
    return true;
}

bool ipLiteral(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    std::string ip(s.substr(1, s.size() - 2));
    unsigned char buf[16];
    return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// {"data": {key}} from at most the first 64 KiB of an answer; "" when it does not decode.
std::string dataMember(network::Response& res, const char* key) {
    auto body = res.body->ReadAll(kMaxAnswer);
    res.body->Close();
    if (!body) return "";
    auto j = json::Parse(*body, {.allow_duplicates = true});
    if (!j || !DecodeObject(*j)) return "";
    const Json* data = json::Member(*j, "data");
    if (!data || data->is_null()) return "";
    std::string out;
    if (!DecodeObject(*data) || !DecodeString(*data, key, out)) return "";
    return out;
}

// POSTs to a public endpoint under the client's limit (the context ends with it too) and gives the
// answer's non-blank {"data": {key}} as sent; failures are the operation's codes: "<code>_NETWORK",
// "<code>_REJECTED: HTTP <status>" and "<code>_RESPONSE_INVALID".
Result<std::string> postPublic(const Context& ctx, const network::Client& client, std::string url,
                               std::string content_type, std::string body, const char* key, std::string_view code) {
    network::Request req;
    req.Method = "POST";
    req.URL = std::move(url);
    req.Set("Content-Type", std::move(content_type));
    req.Set("User-Agent", userAgent());
    req.Body = std::move(body);
    req.Ctx = Context::WithTimeout(ctx, client.timeout());
    auto res = client.Do(std::move(req));
    if (!res) return fail(Coded(fmt::format("{}_NETWORK", code)));
    if (res->Status != 200) {
        res->body->Close();
        return fail(Error(fmt::format("{}_REJECTED: HTTP {}", code, res->Status), fmt::format("{}_REJECTED", code)));
    }
    std::string value = dataMember(*res, key);
    if (unicode::TrimSpace(value).empty()) return fail(Coded(fmt::format("{}_RESPONSE_INVALID", code)));
    return value;
}

// A media-type parameter value in quotes.
std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

Result<FeedbackSubmission> FeedbackSubmission::FromJson(const Json& j) {
    FeedbackSubmission f;
    if (j.is_null()) return f;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "category", f.Category));
    KYV_TRY(DecodeString(j, "message", f.Message));
    KYV_TRY(DecodeString(j, "contact", f.Contact));
    if (const Json* a = json::Member(j, "attachments"); a && !a->is_null()) {
        if (!a->is_array()) return fail("decode \"attachments\": expected a list of strings");
        for (const Json& v : *a) {
            if (!v.is_string()) return fail("decode \"attachments\": expected a list of strings");
            f.Attachments.push_back(v.get<std::string>());
        }
    }
    return f;
}

Result<FeedbackAttachmentUpload> FeedbackAttachmentUpload::FromJson(const Json& j) {
    FeedbackAttachmentUpload u;
    if (j.is_null()) return u;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "filename", u.Filename));
    KYV_TRY(DecodeString(j, "contentType", u.ContentType));
    KYV_TRY(DecodeString(j, "data", u.Data));
    return u;
}

std::optional<std::size_t> feedbackAttachmentLimit(std::string_view media_type) {
    constexpr std::size_t kImage = 10u << 20, kVideo = 45u << 20;
    for (std::string_view t : {"image/png", "image/jpeg", "image/webp", "image/gif"})
        if (media_type == t) return kImage;
    for (std::string_view t : {"video/mp4", "video/webm", "video/quicktime"})
        if (media_type == t) return kVideo;
    return std::nullopt;
}

bool feedbackBareEmail(std::string_view contact) {
    std::size_t at = contact.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = contact.substr(0, at), domain = contact.substr(at + 1);
    // A quoted local part parses, but its address drops the quotes and so never equals the text.
    if (!dotAtom(local)) return false;
    return dotAtom(domain) || ipLiteral(domain);
}

Feedback::Feedback(service::ProService& svc, std::shared_ptr<account::Manager> accounts)
    : svc_(svc), accounts_(std::move(accounts)) {}

Result<FeedbackResult> Feedback::SubmitFeedback(const FeedbackSubmission& f) {
    auto base = account::EnvironmentBaseURL(release::Build().environment, "");
    KYV_TRY(base);
    return submitFeedback(Context::Background(), *base, f);
}

Result<FeedbackAttachmentResult> Feedback::UploadFeedbackAttachment(const FeedbackAttachmentUpload& u) {
    auto base = account::EnvironmentBaseURL(release::Build().environment, "");
    KYV_TRY(base);
    return uploadFeedbackAttachment(Context::Background(), *base, u.Filename, u.ContentType, u.Data);
}

Result<FeedbackResult> Feedback::submitFeedback(const Context& ctx, std::string_view base_url, FeedbackSubmission f) {
    std::string message(unicode::TrimSpace(f.Message));
    std::string contact(unicode::TrimSpace(f.Contact));
    if (message.empty() || unicode::CountCodePoints(message) > kMaxMessage ||
        unicode::CountCodePoints(contact) > kMaxContact)
        return fail(Coded("FEEDBACK_INVALID"));
    if (!contact.empty() && !feedbackBareEmail(contact)) return fail(Coded("FEEDBACK_EMAIL_INVALID"));
    if (f.Attachments.size() > kMaxAttachments) return fail(Coded("FEEDBACK_INVALID"));
    for (const auto& a : f.Attachments)
        if (unicode::TrimSpace(a).empty() || a.size() > kMaxAttachmentURL) return fail(Coded("FEEDBACK_INVALID"));
    if (f.Category != "problem" && f.Category != "suggestion" && f.Category != "other") return fail(Coded("FEEDBACK_INVALID"));

    std::string text = decorated(message);
    Json attachments = Json::array();
    for (const auto& a : f.Attachments) attachments.push_back(a);

    if (accounts_->GetState().LoggedIn) {
        std::string content = text;
        if (!contact.empty()) content += "\n\nReply contact: " + contact;
        Json ticket{{"category", f.Category == "problem" ? "technical" : "other"},
                    {"subject", "KYV Zido feedback"},
                    {"content", content},
                    {"attachments", attachments}};
        auto id = accounts_->CreateSupportTicket(ctx, ticket);
        KYV_TRY(id);
        return FeedbackResult{*id};
    }

    Json body{{"category", f.Category}, {"message", text}, {"contact", contact}, {"attachments", attachments}};
    auto id = postPublic(ctx, svc_.networkHTTPClient(kSubmitLimit), std::string(base_url) + "/api/v1/public/feedback",
                         "application/json", json::Write(body, {.escaping = json::Escaping::Html}), "ticketId",
                         "FEEDBACK");
    KYV_TRY(id);
    return FeedbackResult{*id};
}

Result<FeedbackAttachmentResult> Feedback::uploadFeedbackAttachment(const Context& ctx, std::string_view base_url,
                                                                      std::string_view filename,
                                                                      std::string_view media_type,
                                                                      std::string_view data) {
    auto limit = feedbackAttachmentLimit(media_type);
    if (!limit) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    if (filename.empty() || unicode::CountCodePoints(filename) > kMaxFilename ||
        filename.find_first_of("/\\\r\n") != std::string_view::npos)
        return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    // Refused before decoding: the padded Base64 length of the largest file.
    if (data.size() > (*limit + 2) / 3 * 4) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    auto bytes = Base64Decode(data);
    if (!bytes || bytes->empty() || bytes->size() > *limit) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));

    std::string boundary = RandomHex(60);
    std::string body;
    body.reserve(bytes->size() + 512);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=" + quoted(filename) + "\r\n";
    body += "Content-Type: " + std::string(media_type) + "\r\n\r\n";
    body += *bytes;
    std::string().swap(*bytes);  // up to 45 MiB: not held twice while the request runs
    body += "\r\n--" + boundary + "--\r\n";

    auto url = postPublic(ctx, svc_.networkHTTPClient(kUploadLimit), std::string(base_url) + "/api/v1/public/feedback/attachments",
                          "multipart/form-data; boundary=" + boundary, std::move(body), "url", "FEEDBACK_ATTACHMENT");
    KYV_TRY(url);
    return FeedbackAttachmentResult{*url};
}

std::vector<platform::desktop::BoundMethod> FeedbackMethods(Feedback& f) {
    using platform::desktop::Answer;
    using platform::desktop::Args;
    return {
        {"SubmitFeedback",
         [&f](const Args& a) -> Result<Json> {
             auto v = a.Value(0);
             KYV_TRY(v);
             auto sub = FeedbackSubmission::FromJson(*v);
             if (!sub) return fail(wrap("argument 0", sub.error()));
             return Answer(f.SubmitFeedback(*sub));
         }},
        {"UploadFeedbackAttachment",
         [&f](const Args& a) -> Result<Json> {
             auto v = a.Value(0);
             KYV_TRY(v);
             auto u = FeedbackAttachmentUpload::FromJson(*v);
             if (!u) return fail(wrap("argument 0", u.error()));
             return Answer(f.UploadFeedbackAttachment(*u));
         }},
    };
}

}  // namespace kyv::todo::pro::feedback
