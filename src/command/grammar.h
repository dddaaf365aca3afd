// The command grammar: parses one command line and carries it out.
#pragma once

// Parse and execute the command in command_line. Returns 0 when the line was
// accepted (a syntax error that reached the line's end counts), 1 when given up.
int parse_command();

enum class Permission { upload, modify };

// The check every modifying command makes: logged in, allowed by the class, and a
// sane name when the class asks for it. Replies and returns false on refusal; a
// null name is refused without a reply.
bool check_modify_access(const char* name, Permission permission);
