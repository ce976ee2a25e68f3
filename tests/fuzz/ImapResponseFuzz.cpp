// Feeds arbitrary bytes to the IMAP response reader, cut where the input's first bytes say,
// under small limits: it must never crash, and never hold more than its limits allow.
#include "imap/ImapResponseReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2)
    return 0;
  TImapResponseReader::TLimits Limits;
  Limits.MaxLine = 200;
  Limits.MaxResponse = 1000;
  Limits.MaxDepth = 4;
  TImapResponseReader Reader(Limits);
  const std::size_t Step = 1 + Data[0] % 64;
  Data += 1;
  Size -= 1;
  TImapResponse Response;
  for (std::size_t At = 0; At < Size; At += Step) {
    const std::size_t Count = Size - At < Step ? Size - At : Step;
    Reader.Feed(reinterpret_cast<const char*>(Data + At), Count);
    while (Reader.Take(Response))
      if (Response.Bytes > Limits.MaxResponse)
        std::abort();
    // What is held is at most one unfinished response and the chunk that completed it.
    if (Reader.Buffered() > Limits.MaxResponse + Limits.MaxLine + Step)
      std::abort();
  }
  return 0;
}
