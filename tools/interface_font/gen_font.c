// Writes the host layer's interface font table (platform/host/src/gui/interface_font.inc)
// from DejaVu Sans Mono at 10 pixels, rendered one bit a pixel so that the
// table, and every picture drawn with it, is the same on every machine.
// gcc gen_font.c -I/usr/include/freetype2 -lfreetype -o gen_font && ./gen_font > interface_font.inc
#include <ft2build.h>
#include FT_FREETYPE_H
#include <stdio.h>
#include <string.h>
// 6x13 cells, baseline at row 10.
int main(){
  FT_Library lib; FT_Face face;
  FT_Init_FreeType(&lib);
  if (FT_New_Face(lib,"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",0,&face)) return 1;
  FT_Set_Pixel_Sizes(face,0,10);
  printf("// Rows of the printable ASCII characters 32..126, 13 rows a character,\n// bit 5 the leftmost of 6 columns.\n");
  for(int ch=32; ch<127; ++ch){
    unsigned rows[13]; memset(rows,0,sizeof rows);
    FT_Load_Char(face,ch,FT_LOAD_RENDER|FT_LOAD_TARGET_MONO|FT_LOAD_MONOCHROME);
    FT_GlyphSlot g=face->glyph; FT_Bitmap*b=&g->bitmap;
    int base=10;
    for(unsigned r=0;r<b->rows;++r) for(unsigned c=0;c<b->width;++c){
      int on=(b->buffer[r*b->pitch+c/8]>>(7-c%8))&1; if(!on) continue;
      int x=g->bitmap_left+c, y=base-g->bitmap_top+r;
      if(x<0||x>5||y<0||y>12) continue;
      rows[y]|=1u<<(5-x);
    }
    printf("    {");
    for(int r=0;r<13;++r) printf("0x%02x%s",rows[r],r<12?",":"");
    printf("},  // %c\n", ch=='\\'?'/':ch);
  }
}
