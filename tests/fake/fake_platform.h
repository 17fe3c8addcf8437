// A scripted platform for unit tests: records every driver call and answers as a test says.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "platform.h"

namespace fake {

// One driver interrupt: the vector, the registers handed in and those handed back.
struct Call {
  uint8_t vector;
  DriverRegs in;
  DriverRegs out;
};

// One far call into an entry point.
struct FarCall {
  FarAddress entry;
  DriverRegs in;
};

// The driver: sees the registers handed in and writes the answer into them (cflag included).
// The default leaves them as they are and clears the carry.
using Driver = std::function<void(DriverRegs& regs)>;

extern Driver driver;
extern std::vector<Call> calls;
extern std::vector<FarCall> far_calls;
extern std::string output;                        // everything plat_printf printed
extern std::map<std::string, std::string> files;  // name -> contents; names match exactly
extern std::vector<std::string> opened;           // every name plat_file_open was given
extern bool slash_separates;  // "/" separates folders as on Linux; false: only "\", as on DOS
extern std::deque<int> keys;  // keys waiting, first one first
extern int key_checks;        // calls of plat_key_waiting
extern std::function<void()> on_key_check;  // run at every plat_key_waiting, if set

// Back to a blank machine: no calls, no output, no files, keys or memory; every vector 0000:0000.
void reset();

void set_vector(uint8_t vector, FarAddress handler);
void poke(FarAddress at, const std::string& bytes);

// A driver found on `vector`: its handler's segment carries "NIMBA" at offset 0x0103.
void install_driver(uint8_t vector, uint16_t segment = 0xC000);

// The object that the program handed over with plat_near_address(object) == offset, or null.
const void* near_object(uint16_t offset);

// The size the program gave with the object at `offset`, 0 for none.
uint16_t near_size(uint16_t offset);

// The function numbers (BX) of the recorded calls, in order.
std::vector<uint16_t> functions();

// Runs `program` with `words` as its command line (a modifiable copy); gives its exit status.
int run(int (*program)(int, char**), const std::vector<std::string>& words);

}  // namespace fake
