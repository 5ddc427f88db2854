// Temporary entry point until start-up lands.
int zedMain(int, char**) { return 0; }
