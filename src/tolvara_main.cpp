// tolvara: the network program. The program context and the run live in driver/.
int main() { return 0; }
