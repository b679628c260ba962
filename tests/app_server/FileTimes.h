// Files with a chosen age, so that two versions written within one clock
// tick still differ.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "tests/app_server/AppTestSupport.h"

// Sets the file's modification time (seconds since the epoch).
inline void SetFileTime(const WideString& file, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, win::MapPath(file).c_str(), times, 0), 0);
}

// Replaces the file whole with Text aged Seconds (a temporary file renamed
// over it, as an editor or the server does).
inline void ReplaceFile(const WideString& file, const std::string& text, time_t seconds) {
  const WideString temporary = file + u".new";
  WriteText(temporary, text);
  SetFileTime(temporary, seconds);
  ASSERT_TRUE(win::MoveFile(temporary, file, true));
}
