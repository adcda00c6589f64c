/* A renderer written in C: it reaches the API only through the exported
   create_instance and the objects' virtual tables, with the record and the
   interfaces laid out by hand as the platform's C++ ABI lays them out. */
#ifndef NBX_TESTS_API_C_HARNESS_H
#define NBX_TESTS_API_C_HARNESS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*nbl_c_create_instance)(int type);

/* What the C renderer saw. */
struct nbl_c_report {
    int server_version;
    int library_version;
    int size[3];
    int origin[3];
    double voxel_size;
    float linear;    /* the channel at (1, 2, 3) */
    float shade[4];  /* the shader's sample at (1, 2, 3): r, g, b, extinction */
    double near_end; /* clip_ray of a ray along +x from x = -4 */
    int record_size;
};

/* Opens frame `frame` of `dir`, samples `channel` and shades it as smoke
   with the colour table text `colours`; 0 when every step answered, else the
   number of the step that gave null. Every object is released. */
int nbl_c_run(nbl_c_create_instance create, const char* dir, int frame, const char* channel,
              const char* colours, struct nbl_c_report* out);

/* Fills a record from C: fps 24, interpolation 2, fire_smoke_limit 0.5,
   scale 100, everything else 0 or null. */
void nbl_c_fill_parameters(void* record);

#ifdef __cplusplus
}
#endif

#endif
