#pragma once

#include <string>

// A registry hive file in Wine's text format ("WINE REGISTRY Version 2"), held as its bytes
// and edited in place: removing a value takes out exactly its lines and leaves every other
// byte as it was. Key and value names compare without regard to the case of ASCII letters;
// a key exists when the file has a section for it or for a key below it.
class TRegistryHive {
public:
  // False, and an empty hive, when Bytes is not a Wine registry file.
  bool Load(std::string Bytes);
  bool LoadFromFile(const std::string& Path);
  // Replaces the file at once (temporary file beside it, then rename), keeping its mode; a
  // symbolic link keeps pointing at the replaced file.
  bool SaveToFile(const std::string& Path) const;

  const std::string& Bytes() const { return FBytes; }
  // The hive of a 64-bit prefix ("#arch=win64" in its preamble).
  bool Is64Bit() const;
  // Key is a path of names separated by backslashes, relative to the hive's root; trailing
  // backslashes are ignored.
  bool HasKey(const std::string& Key) const;
  // Removes every value named Name (the empty name: the key's default value "@") of the key;
  // returns how many were removed.
  int DeleteValue(const std::string& Key, const std::string& Name);

private:
  std::string FBytes;
};
