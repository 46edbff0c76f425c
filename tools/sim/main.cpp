// kest-ens-sim: the ENS device emulator.
int main() { return 0; }
