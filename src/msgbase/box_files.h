// Creating and extending the mailbox program's files: an empty box (message
// areas, user file, group list, shared variables), new users and new groups, and
// loading the group list from MGRUPPEN.DAT. The stand-in mailbox program (vusk)
// and the tests build their boxes through these, so what they write is what the
// network program reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/vuskvar.h"
#include "util/grouplist.h"

namespace tolvara {

inline constexpr const char* kGroupFileName = "MGRUPPEN.DAT";

// Where the files of a box live (each ends in "/").
struct BoxDirs {
  std::string vusk;  // VuskPath: MGRUPPEN.DAT, VUSKVAR.DAT
  std::string pers;  // MittPersPath
  std::string allg;  // MittAllgPath
  std::string user;  // UserPath
  std::string net;   // TolvaraPath (VuskPath + "NET/")

  static BoxDirs InDirectory(std::string dir);  // the default layout under one dir
};

// Creates the directories and every missing file of an empty box: MSG-PERS and
// MSG-ALLG .PAR/.DAT, MUSER.DAT and MGRUPPEN.DAT empty, VUSKVAR.DAT as 100 zero
// bytes. Existing files are left as they are. Returns 0 or a DOS-style error
// code; *failed names the file or directory that failed; *created lists what was
// made.
int CreateEmptyBox(const BoxDirs& dirs, std::vector<std::string>* created, std::string* failed);

// Appends a user to MUSER.DAT as user number records + 1 (returned in *number).
// The names are stored as given; the mailbox program keeps them in capitals
// (UpCase), and address resolution finds a user only in that form.
int AppendUser(const std::string& user_path, std::string_view surname,
               std::string_view first_name, char status, int* number);

// Appends a group to MGRUPPEN.DAT as group records + 1 (returned in *number);
// more than 511 groups are refused (error 201).
int AppendGroup(const std::string& vusk_path, std::string_view name, std::int16_t owner,
                int* number);

// LoadGroupList from VuskPath: a missing or unreadable MGRUPPEN.DAT leaves only
// group 0. Returns false when the file did not open.
bool LoadGroupFile(const std::string& vusk_path, GroupList* groups,
                   const GroupList::LineSink& log);

}  // namespace tolvara
