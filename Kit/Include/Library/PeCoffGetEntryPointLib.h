/** @file
  PE/COFF entry point library class.
**/

#ifndef KIT_LIBRARY_PE_COFF_GET_ENTRY_POINT_LIB_H_
#define KIT_LIBRARY_PE_COFF_GET_ENTRY_POINT_LIB_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Returns the PDB file path held in the CodeView entry of the debug
  directory of the PE32, PE32+ or TE image at Pe32Data, or NULL when the
  image has none or the data is not such an image.
**/
VOID *
EFIAPI
PeCoffLoaderGetPdbPointer (
  IN VOID  *Pe32Data
  );

#ifdef __cplusplus
}
#endif

#endif
