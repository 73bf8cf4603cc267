/* Floor (a): a process that starts and ends, and does nothing else. */
int main(void) {
    return 0;
}
