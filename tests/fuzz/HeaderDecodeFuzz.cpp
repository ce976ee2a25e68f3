// Arbitrary header text through the encoded-word decoder and the message accessors. The only
// error allowed out is the one a malformed uuencoded word raises.
#include "mail/HeaderDecoder.h"
#include "mail/MailDate.h"
#include "mail/MailMessage.h"
#include "platform/Exception.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Call> void AllowUUError(Call Function) {
  try {
    Function();
  } catch (const Exception& E) {
    if (E.Message() != "UUCODE message format error")
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);

  AllowUUError([&] { DecodeHeaderText(Text); });
  ParseMailDate(Text);

  static TMailMessage Message;
  Message.Reset();
  Message.SetHeaderText(Text);
  AllowUUError([&] { Message.GetSubject(); });
  AllowUUError([&] { Message.GetFrom(); });
  AllowUUError([&] { Message.GetAddressName("To", 1); });
  Message.GetDate();
  Message.GetFieldValue("Received");
  return 0;
}
