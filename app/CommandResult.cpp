#include "app/CommandResult.h"

std::string ErrorText(const TCommandResult& Result) {
  using F = TCommandResult::TFailure;
  if (!Result.Failed())
    return std::string();
  switch (Result.Failure) {
  case F::None:
  case F::NoHost:
  case F::NotConnected:
  case F::LoginRefused:
    return std::string();
  case F::UnknownHost:
    return Result.Reason;
  case F::NotSecured:
    return Result.Reason + ". The password was not sent";
  case F::Stopped:
    break;
  }
  const std::string What =
      Result.Reason.empty() ? "the connection to the server was lost" : Result.Reason;
  // Before the commit nothing marked is ever removed; once it went out, only the server's
  // confirmation would tell.
  return Result.Command + " stopped: " + What +
         (Result.CommitSent ? ". The server did not confirm that any email was deleted."
                            : ". No emails were deleted.");
}
