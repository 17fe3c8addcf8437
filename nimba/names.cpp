// Names of NIMBA's functions, for the control program's words and its status report: the rows of
// the catalogue (functions.h), in its order.
#include "driver.h"
#include "nimba.h"

#define NIMBA_FUNCTION_NAME(name, number, sub_driver, reads_source, look) #name,
const char* const nimba_function_names[] = {NIMBA_FUNCTIONS(NIMBA_FUNCTION_NAME) ""};
#undef NIMBA_FUNCTION_NAME

#define NIMBA_FUNCTION_NUMBER(name, number, sub_driver, reads_source, look) name,
const uint16_t nimba_function_numbers[] = {NIMBA_FUNCTIONS(NIMBA_FUNCTION_NUMBER)};
#undef NIMBA_FUNCTION_NUMBER

const char* nimba_function_name(uint16_t number) {
  for (uint16_t i = 0; nimba_function_names[i][0] != '\0'; i++) {
    if (nimba_function_numbers[i] == number) {
      return nimba_function_names[i];
    }
  }
  return nullptr;
}
