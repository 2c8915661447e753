/*
  An OEM table ID that differs from "ApeiSsdt" only in the case of one
  letter ("ApeiSSdt"): the comparison is exact, so it is not installed.
*/
DefinitionBlock ("", "SSDT", 2, "PELORN", "ApeiSSdt", 0x00000001)
{
    Scope (\_SB)
    {
        Name (CSVR, 0x01)
    }
}
