#include "core/error.hpp"

#include <gtest/gtest.h>

namespace nt {
namespace {

TEST(CommandErrorJson, WritesDetailOnlyWhenPresent) {
    EXPECT_EQ(command_error_to_json(invalid_request_error_with_reason(ErrorReason::empty_tag,
                                                                      "Enter a tag")),
              R"({"code":"invalid_request","message":"Enter a tag","detail":"empty_tag"})");
    EXPECT_EQ(command_error_to_json(
                  database_error_to_command_error(DbError::from_sqlite(5, "database is locked"))),
              R"({"code":"database_busy","message":"database is locked"})");
}

TEST(CommandErrorJson, EscapesTheMessage) {
    EXPECT_EQ(command_error_to_json(internal_error("a \"b\"\n")),
              R"({"code":"internal","message":"a \"b\"\n"})");
}

TEST(CommandErrorFromDatabase, MapsResultCodes) {
    struct Case {
        DbError error;
        ErrorCode code;
    };
    const Case cases[] = {
        {DbError::no_row(), ErrorCode::not_found},
        {DbError::from_sqlite(787, "FOREIGN KEY constraint failed"), ErrorCode::not_found},
        {DbError::from_sqlite(1555, "UNIQUE constraint failed: t.id"), ErrorCode::conflict},
        {DbError::from_sqlite(2067, "UNIQUE constraint failed: t.name"), ErrorCode::conflict},
        {DbError::from_sqlite(1299, "NOT NULL constraint failed: t.x"), ErrorCode::invalid_request},
        {DbError::from_sqlite(275, "CHECK constraint failed"), ErrorCode::invalid_request},
        {DbError::from_sqlite(5, "database is locked"), ErrorCode::database_busy},
        {DbError::from_sqlite(517, "database is locked"), ErrorCode::database_busy},
        {DbError::from_sqlite(6, "database table is locked"), ErrorCode::database_busy},
        {DbError::from_sqlite(8, "attempt to write a readonly database"), ErrorCode::read_only},
        {DbError::from_sqlite(13, "database or disk is full"), ErrorCode::disk_full},
        {DbError::from_sqlite(11, "database disk image is malformed"), ErrorCode::database_error},
        {DbError::from_sqlite(26, "file is not a database"), ErrorCode::database_error},
        {DbError::other("Invalid column type"), ErrorCode::database_error},
    };
    for (const auto& c : cases) {
        const CommandError e = database_error_to_command_error(c.error);
        EXPECT_EQ(e.code, c.code) << c.error.message;
        EXPECT_EQ(e.message, c.error.message);
        EXPECT_FALSE(e.detail.has_value());
    }
}

TEST(FileProblemFromError, MapsErrno) {
    struct Case {
        int err;
        FileProblem problem;
    };
    const Case cases[] = {
        {ETXTBSY, FileProblem::in_use},    {EBUSY, FileProblem::in_use},
        {ENOSPC, FileProblem::disk_full},  {EDQUOT, FileProblem::disk_full},
        {EACCES, FileProblem::no_permission}, {EROFS, FileProblem::no_permission},
        {EPERM, FileProblem::no_permission},  {ENOENT, FileProblem::other},
        {EIO, FileProblem::other},        {EAGAIN, FileProblem::other},
        {EFBIG, FileProblem::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_problem_from_error(std::error_code(c.err, std::generic_category())),
                  c.problem)
            << c.err;
}

TEST(ErrorNames, RoundTrip) {
    for (int i = 0; i <= static_cast<int>(ErrorReason::payment_pending); ++i) {
        const auto r = static_cast<ErrorReason>(i);
        EXPECT_EQ(error_reason_from_name(error_reason_name(r)), r);
    }
    EXPECT_EQ(error_code_name(ErrorCode::not_implemented), "not_implemented");
    EXPECT_EQ(file_problem_name(FileProblem::in_use), "in_use");
}

}  // namespace
}  // namespace nt
