/*
  An SSDT that lies in the APEI SSDT file but is not an APEI table: its
  OEM table ID differs, so it is not installed.
*/
DefinitionBlock ("", "SSDT", 2, "PELORN", "OtherTbl", 0x00000001)
{
    Scope (\_SB)
    {
        Name (OTHR, 0x1234)
    }
}
