// The program of the link check: it only has to link. Every module of the object library is linked in
// because the program's objects are given to the linker one by one, not from an archive.
int main() { return 0; }
