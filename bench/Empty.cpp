// The floor of `velto-vavo --version`: a program that links nothing of its own and does nothing,
// built as the app's binary is, so that what is left is the system's cost of starting a process.
int main() {
  return 0;
}
