// The error model: status mapping, retryability and service params.
#include "core/error.h"
#include "core/share_wording.h"

#include <QFile>
#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>

using namespace norv::core;

// Checks how failures of several kinds become the codes, reasons, causes and texts the rest of the
// program works with. HTTP statuses, thrown exceptions, errno values and file errors each go
// through their own mapping function, and the tests compare the result with fixed strings. Service
// parameters and share wording are covered the same way. The tests are independent of each other,
// except that the last one replaces the process-wide default wording and has to put it back.
TEST(ErrorModel, CodeForStatus) {
    const std::pair<int, const char*> table[] = {
        {400, "invalid_request"}, {401, "AUTH_REQUIRED"}, {402, "forbidden"},    {403, "forbidden"},
        {404, "not_found"},       {409, "conflict"},      {413, "payload_too_large"}, {422, "invalid_request"},
        {429, "rate_limited"},    {500, "internal"},      {502, "internal"},     {503, "unavailable"},
        {504, "internal"},        {418, "invalid_request"}, {302, "invalid_request"}, {0, "invalid_request"}};
    for (auto [status, code] : table) EXPECT_EQ(codeForStatus(status), QString::fromLatin1(code)) << status;
}

TEST(ErrorModel, Retryability) {
    for (const char* yes : {"rate_limited", "internal", "unavailable", "RATE_LIMITED", "INTERNAL"})
        EXPECT_TRUE(isRetryableCode(yes)) << yes;
    // Case matters for each code separately: RATE_LIMITED and INTERNAL above count as retryable,
    // while UNAVAILABLE does not, though its lower-case form does. An empty code is not retryable.
    for (const char* no : {"invalid_request", "AUTH_REQUIRED", "UNAVAILABLE", "quota_exceeded", ""})
        EXPECT_FALSE(isRetryableCode(no)) << no;
    EXPECT_TRUE(NorvShareError("internal", "x").retryable());
    // The fourth argument overrides what the code implies, in both directions: internal is made
    // final here and forbidden is made retryable below.
    EXPECT_FALSE(NorvShareError("internal", "x", 0, false).retryable());
    EXPECT_TRUE(NorvShareError("forbidden", "x", 0, true).retryable());
}

TEST(ErrorModel, NormalizeParams) {
    const auto obj = [](const char* json) { return QJsonValue(QJsonDocument::fromJson(json).object()); };
    // Each scalar must become the text expected below. The null member has to vanish, and 1e21
    // must stay in exponent form as 1e+21 and not be written out as 22 digits.
    auto d = normalizeParams(obj(R"({"limit":5,"ratio":0.25,"big":1e21,"ok":true,"no":false,"s":"x","n":null,"neg":-3})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value("limit"), "5");
    EXPECT_EQ(d->value("ratio"), "0.25");
    EXPECT_EQ(d->value("big"), "1e+21");
    EXPECT_EQ(d->value("ok"), "true");
    EXPECT_EQ(d->value("no"), "false");
    EXPECT_EQ(d->value("s"), "x");
    EXPECT_EQ(d->value("neg"), "-3");
    EXPECT_FALSE(d->contains("n"));
    // When nothing is left after nulls are dropped, the result is absent, not an empty map. Values
    // that are not objects give the same absent result.
    EXPECT_FALSE(normalizeParams(obj(R"({"n":null})")));
    EXPECT_FALSE(normalizeParams(QJsonValue("text")));
    EXPECT_FALSE(normalizeParams(QJsonValue(5)));
    EXPECT_FALSE(normalizeParams(QJsonValue()));
}

// Whatever was thrown ends up as a NorvShareError: a standard exception keeps its message and gets
// the code internal, while an error that already has the right type passes through with its code
// and status.
TEST(ErrorModel, ToErrorWrapsForeignFailures) {
    const auto e = toError(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(e.code(), "internal");
    // The user is told of an unexpected failure; what it said is for the log.
    EXPECT_EQ(e.reason(), reason::unexpected);
    // A thrown int has no message to read, so this takes the path for exceptions that do not
    // derive from std::exception.
    EXPECT_EQ(toError(std::make_exception_ptr(42)).reason(), reason::unexpected);
    const auto same = toError(std::make_exception_ptr(NorvShareError("conflict", "c", 409)));
    EXPECT_EQ(same.code(), "conflict");
    EXPECT_EQ(same.status(), 409);
    EXPECT_FALSE(isAbortError(std::make_exception_ptr(same)));
}

TEST(ErrorModel, AFailureOfThisProgramCarriesItsReasonAndValues) {
    const NorvShareError e =
        reasonedError(QStringLiteral("invalid_request"), reason::tooManyFiles,
                      QStringLiteral("more than 50 files"), {{QStringLiteral("max"), QStringLiteral("50")}});
    EXPECT_EQ(e.code(), "invalid_request"); // what programs decide on stays the protocol's code
    EXPECT_EQ(e.reason(), reason::tooManyFiles);
    EXPECT_EQ(e.details(), (Details{{QStringLiteral("max"), QStringLiteral("50")}}));
    EXPECT_EQ(e.message(), "more than 50 files");
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(e.status(), 0);
    // Without values the details are absent, so callers must test for them before reading.
    EXPECT_FALSE(
        reasonedError(QStringLiteral("x"), reason::network, QStringLiteral("m")).details().has_value());
    // Every reason is listed once (the catalog check walks the list).
    EXPECT_EQ(QSet<QString>(errorReasons().begin(), errorReasons().end()).size(), errorReasons().size());
}

TEST(ErrorModel, CausesOfTheSystemsRefusals) {
    // Several errno values share one cause: a path that runs through a plain file (ENOTDIR) counts
    // as not found, and a read-only file system (EROFS) as permission denied.
    const std::pair<int, const QString*> errnos[] = {{ENOENT, &cause::notFound},
                                                     {ENOTDIR, &cause::notFound},
                                                     {EACCES, &cause::permissionDenied},
                                                     {EROFS, &cause::permissionDenied},
                                                     {EISDIR, &cause::isDirectory},
                                                     {ENOSPC, &cause::noSpace},
                                                     {EIO, &cause::other}};
    for (const auto& [number, expected] : errnos)
        EXPECT_EQ(causeOfErrno(number), *expected) << number;

    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone.txt"));
    // OpenError alone does not say what went wrong, so the cause depends on what is at the path:
    // nothing there gives notFound, a directory gives isDirectory. A PermissionsError is decided
    // by the error itself, even for a directory.
    EXPECT_EQ(causeOfFileError(missing, QFileDevice::OpenError), cause::notFound);
    EXPECT_EQ(causeOfFileError(dir.path(), QFileDevice::OpenError), cause::isDirectory);
    EXPECT_EQ(causeOfFileError(dir.path(), QFileDevice::PermissionsError), cause::permissionDenied);
    // The file has to exist and be an ordinary one, so that neither a missing path nor a directory
    // can explain the ReadError and only other remains.
    QFile present(dir.filePath(QStringLiteral("here.txt")));
    ASSERT_TRUE(present.open(QIODevice::WriteOnly));
    present.close();
    EXPECT_EQ(causeOfFileError(present.fileName(), QFileDevice::ReadError), cause::other);
}

TEST(ErrorModel, WithoutAnInstalledWordingSharesNameTheirKeys) {
    // A program that forgets to install its language is seen at once: no text pretends to be one.
    const ShareWordingPtr wording = defaultShareWording();
    EXPECT_EQ(wording->text(share_text::untitled), "share.untitled");
    EXPECT_EQ(wording->text(share_text::filesTitle,
                            {{QStringLiteral("first"), QStringLiteral("a")}, {QStringLiteral("count"), 2}}),
              "share.filesTitle(first=a, count=2)");
    // The fallback still formats sizes, in steps of 1024: 1536 / 1024 = 1.5.
    EXPECT_EQ(wording->fileSize(1536), "1.5 KB");
    // An installed wording is what callers without one get.
    class Fixed final : public ShareWording {
    public:
        QString text(const QString&, const Values&) const override { return QStringLiteral("fixed"); }
        QString fileSize(std::int64_t) const override { return QStringLiteral("size"); }
    };
    setDefaultShareWording(std::make_shared<Fixed>());
    EXPECT_EQ(wordingOr(nullptr)->text(share_text::untitled), "fixed");
    // A wording passed by the caller wins over the installed one, which is used only for null.
    EXPECT_EQ(wordingOr(wording)->text(share_text::untitled), "share.untitled");
    // Restores the default saved at the start; otherwise later tests in this process would get
    // "fixed" for every text.
    setDefaultShareWording(wording);
}
