/*
  Second APEI SSDT of the default platform: the platform's APEI options
  as named objects.
*/
DefinitionBlock ("", "SSDT", 2, "PELORN", "ApeiSsdt", 0x00000002)
{
    Scope (\_SB)
    {
        Name (APEN, One)
        Name (WHEA, 0x03)
        Name (EINJ, Package (0x02)
        {
            0x01,
            0x02
        })
    }
}
