int zedMain(int argc, char** argv);

int main(int argc, char** argv) { return zedMain(argc, argv); }
