/** @file
  Root include of a UEFI driver or application.
**/

#ifndef KIT_UEFI_H_
#define KIT_UEFI_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiServices.h>

#endif
