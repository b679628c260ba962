// A mail as a mail reader sees it: the message the scripted SMTP peer
// received, read back by Python's email package (a parser none of us wrote).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nettest {

struct MailAttachment {
  std::string contentType;
  std::string fileName;
  std::string data;  // the decoded bytes
};

struct ReadMail {
  bool ok = false;
  std::string error;                          // what python said when it could not read the mail
  std::map<std::string, std::string> fields;  // subject, from, to, mime-version, content-type, charset, cte
  std::string text;                           // the body decoded to text (UTF-8); the first text part of a multipart
  std::vector<MailAttachment> attachments;    // the parts a reader offers to save, in order
};

inline bool PythonInstalled() { return std::system("/usr/bin/python3 -c 'import email' > /dev/null 2>&1") == 0; }

// Data lines as the peer received them (between DATA and "."), dot-stuffing undone.
inline ReadMail ReadWithPython(const std::vector<std::string>& data) {
  ReadMail mail;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tavrik-mail-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&mail)));
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "mail.eml", std::ios::binary);
    for (const std::string& line : data) out << (line.rfind("..", 0) == 0 ? line.substr(1) : line) << "\r\n";
    std::ofstream script(folder / "read.py");
    script << R"(import sys, email, email.policy
with open(sys.argv[1], "rb") as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
if m.defects:
    sys.exit("defects: " + repr(m.defects))
part = m if not m.is_multipart() else next(p for p in m.walk() if p.get_content_maintype() == "text")
out = open(sys.argv[2], "w", encoding="utf-8", newline="")
for name, value in [("subject", m["subject"]), ("from", m["from"]), ("to", m["to"]),
                    ("mime-version", m["mime-version"]), ("content-type", part.get_content_type()),
                    ("charset", part.get_content_charset()), ("cte", part["content-transfer-encoding"])]:
    out.write(name + ": " + str(value) + "\n")
out.write("\n" + part.get_content())
with open(sys.argv[3], "w", encoding="utf-8") as index:
    for i, a in enumerate(m.iter_attachments() if m.is_multipart() else []):
        with open(sys.argv[3] + "." + str(i), "wb") as data:
            data.write(a.get_payload(decode=True))
        index.write(a.get_content_type() + "\t" + str(a.get_filename()) + "\n")
)";
  }
  const std::string command = "/usr/bin/python3 '" + (folder / "read.py").string() + "' '" +
                              (folder / "mail.eml").string() + "' '" + (folder / "read.txt").string() + "' '" +
                              (folder / "parts.txt").string() + "' 2> '" + (folder / "read.err").string() + "'";
  const int rc = std::system(command.c_str());
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  if (rc != 0) {
    mail.error = slurp(folder / "read.err");
  } else {
    const std::string text = slurp(folder / "read.txt");
    const size_t end = text.find("\n\n");
    std::istringstream head(text.substr(0, end));
    for (std::string line; std::getline(head, line);) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) mail.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    mail.text = end == std::string::npos ? std::string() : text.substr(end + 2);
    std::istringstream parts(slurp(folder / "parts.txt"));
    for (std::string line; std::getline(parts, line);) {
      const size_t tab = line.find('\t');
      const std::string data = slurp(folder / ("parts.txt." + std::to_string(mail.attachments.size())));
      mail.attachments.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1), data});
    }
    mail.ok = true;
  }
  std::filesystem::remove_all(folder);
  return mail;
}

}  // namespace nettest
