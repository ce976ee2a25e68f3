#pragma once

#include <string>
#include <vector>

// The blocklist query name for the relay that first handed a message on: the last header line
// holding "Received: from " and "[" gives the address between its first "[" and first "]".
// Only an IPv4 address of four decimal parts has a place in the zone: its parts reversed,
// joined by dots, then Zone (which starts with its dot). False when no line qualifies or the
// address is anything else.
bool RelayQueryName(const std::vector<std::string>& HeaderLines, const std::string& Zone,
                    std::string& QueryName);
