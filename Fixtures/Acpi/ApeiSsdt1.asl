/*
  First APEI SSDT of the default platform: the error source device that
  the APEI tables refer to, with its hardware id and status.
*/
DefinitionBlock ("", "SSDT", 2, "PELORN", "ApeiSsdt", 0x00000001)
{
    Scope (\_SB)
    {
        Device (APE0)
        {
            Name (_HID, "PNP0C33")
            Name (_UID, 0x00)
            Name (ERRS, 0x0F)

            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
        }
    }
}
