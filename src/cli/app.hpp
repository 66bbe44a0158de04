#pragma once

namespace zimbrel::cli {

// The whole program: parse, run the command on its worker thread, report, and answer the exit code.
int main_entry(int argc, char** argv);

}  // namespace zimbrel::cli
