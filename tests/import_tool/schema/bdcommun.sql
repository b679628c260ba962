-- The shared equipment list (BDCOMMUN.MDB).
CREATE TABLE TABLEEQUIPEMENTS (
  "TypeEquipement" TEXT,
  "IDClassement" INTEGER,
  "AbbrEquipement" TEXT,
  "LibelleEquipement" TEXT
);
