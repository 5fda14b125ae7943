// SHA-512 compression (FIPS 180-4) for x86-64 with AVX2, BMI1 and BMI2, System V calling convention:
//
//   void orrindel_sha512_avx2_rounds(uint64_t state[8], const unsigned char* chunk, size_t blocks,
//                                    const uint64_t k[80]);
//
// The rounds are bound by the integer units (22 operations a round), so everything else is kept off them: the eight
// state words stay in r8-r15 for the whole call, the Sigma rotations are rorx (three operands, no copies), Ch is
// andn plus and, and Maj reuses the previous round's a ^ b (b ^ c of this round):
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)). The message schedule runs in the vector unit, four words to a ymm register,
// twelve rounds ahead of their use: while rounds i..i+3 run, words i+16..i+19 are computed and their sums
// with the round constants are stored into the 16-word stack ring the rounds read, in the slots rounds i..i+3 have
// just read.

    .intel_syntax noprefix
    .text

// Stack frame, 32-byte aligned: the ring of W + K sums, then the values the registers cannot keep.
.set WK, 0
.set SAVE_STATE, 128        // state pointer
.set SAVE_END, 136          // end of the input
.set SAVE_RSP, 144          // the caller's stack pointer
.set SAVE_K, 152            // the round constants
.set SAVE_CHUNK, 160        // the block being compressed
.set FRAME, 192

// One round. In: h holds h, mj holds b ^ c. Out: d holds the new e, h the new a, t3 a ^ b (the next round's mj).
// rax, rbx and rcx are scratch. The e path (Sigma1, Ch, the new e) is the round's critical chain; the a path's
// operations are placed between its steps, which measured about 1 % faster than the a path after it.
.macro RND a, b, c, d, e, f, g, h, mj, t3, slot
    add     \h, [rsp + WK + 8 * (\slot)]
    rorx    rax, \e, 14
    rorx    rbx, \e, 18
    andn    rcx, \e, \g
    xor     rax, rbx
    rorx    rbx, \e, 41
    add     \h, rcx
    mov     rcx, \f
    and     rcx, \e
    xor     rax, rbx
    mov     \t3, \a
    add     \h, rcx
    xor     \t3, \b
    rorx    rcx, \a, 28
    add     \h, rax
    rorx    rbx, \a, 34
    add     \d, \h
    and     \mj, \t3
    xor     rcx, rbx
    rorx    rbx, \a, 39
    xor     \mj, \b
    xor     rcx, rbx
    add     \h, \mj
    add     \h, rcx
.endm

// The schedule step in four parts, one beside each round: x0..x3 hold words t-16..t-1, and x0 receives words
// t..t+3. ymm0-ymm3 and ymm8 are scratch; ymm13 holds the byte order of a rotation by 8 bits.
.macro SCHED0 x0, x1, x2, x3
    vperm2i128  ymm0, \x0, \x1, 0x21        // words t-14, t-13, t-12, t-11 (lanes: x0 high, x1 low)
    vpalignr    ymm0, ymm0, \x0, 8          // words t-15 .. t-12
    vperm2i128  ymm1, \x2, \x3, 0x21
    vpalignr    ymm1, ymm1, \x2, 8          // words t-7 .. t-4
    vpaddq      \x0, \x0, ymm1
    vpsrlq      ymm2, ymm0, 1
    vpsllq      ymm3, ymm0, 63
    vpsrlq      ymm8, ymm0, 7
    vpshufb     ymm0, ymm0, ymm13           // rotation by 8
.endm

.macro SIGMA1_START src
    vpsrlq      ymm1, \src, 6
    vpsrlq      ymm2, \src, 19
    vpsllq      ymm3, \src, 45
    vpsrlq      ymm8, \src, 61
    vpsllq      ymm0, \src, 3
.endm

// ymm1 = sigma1 of what SIGMA1_START was given.
.macro SIGMA1_END
    vpxor       ymm1, ymm1, ymm2
    vpxor       ymm3, ymm3, ymm8
    vpxor       ymm1, ymm1, ymm0
    vpxor       ymm1, ymm1, ymm3
.endm

.macro SCHED1 x0, x1, x2, x3
    vpxor       ymm2, ymm2, ymm3
    vpxor       ymm0, ymm0, ymm8
    vpxor       ymm0, ymm0, ymm2            // sigma0 of words t-15 .. t-12
    vpaddq      \x0, \x0, ymm0
    vperm2i128  ymm0, \x3, \x3, 0x81        // words t-2, t-1, 0, 0
    SIGMA1_START ymm0
.endm

.macro SCHED2 x0, x1, x2, x3
    SIGMA1_END
    vpaddq      \x0, \x0, ymm1              // words t and t+1 are final
    vperm2i128  ymm0, \x0, \x0, 0x08        // 0, 0, words t, t+1
.endm

.macro SCHED3 x0, x1, x2, x3, koff, slot
    SIGMA1_START ymm0
    SIGMA1_END
    vpaddq      \x0, \x0, ymm1              // words t+2 and t+3
    vpaddq      ymm0, \x0, [rbp + \koff]
    vmovdqa     [rsp + WK + 8 * (\slot)], ymm0
.endm

// Four rounds i..i+3 (i = slot mod 16) with the schedule step of words i+16..i+19 beside them.
.macro GROUP slot, koff, x0, x1, x2, x3, a, b, c, d, e, f, g, h
    RND     \a, \b, \c, \d, \e, \f, \g, \h, rdi, rdx, \slot
    SCHED0  \x0, \x1, \x2, \x3
    RND     \h, \a, \b, \c, \d, \e, \f, \g, rdx, rdi, \slot + 1
    SCHED1  \x0, \x1, \x2, \x3
    RND     \g, \h, \a, \b, \c, \d, \e, \f, rdi, rdx, \slot + 2
    SCHED2  \x0, \x1, \x2, \x3
    RND     \f, \g, \h, \a, \b, \c, \d, \e, rdx, rdi, \slot + 3
    SCHED3  \x0, \x1, \x2, \x3, \koff, \slot
.endm

// Four rounds without schedule work.
.macro FOUR slot, a, b, c, d, e, f, g, h
    RND     \a, \b, \c, \d, \e, \f, \g, \h, rdi, rdx, \slot
    RND     \h, \a, \b, \c, \d, \e, \f, \g, rdx, rdi, \slot + 1
    RND     \g, \h, \a, \b, \c, \d, \e, \f, rdi, rdx, \slot + 2
    RND     \f, \g, \h, \a, \b, \c, \d, \e, rdx, rdi, \slot + 3
.endm

// Applies op (mov or add) to each of r8..r15 and the state word at rdi of the same place.
.macro STATE_OP op
    \op     r8, [rdi]
    \op     r9, [rdi + 8]
    \op     r10, [rdi + 16]
    \op     r11, [rdi + 24]
    \op     r12, [rdi + 32]
    \op     r13, [rdi + 40]
    \op     r14, [rdi + 48]
    \op     r15, [rdi + 56]
.endm

// Adds the working variables into the state.
.macro ADD_STATE
    mov     rdi, [rsp + SAVE_STATE]
    STATE_OP add
    mov     [rdi], r8
    mov     [rdi + 8], r9
    mov     [rdi + 16], r10
    mov     [rdi + 24], r11
    mov     [rdi + 32], r12
    mov     [rdi + 40], r13
    mov     [rdi + 48], r14
    mov     [rdi + 56], r15
.endm

// Loads four message words big-endian into x and stores their sums with the constants into the ring.
.macro LOADW x, n
    vmovdqu     \x, [rsi + 32 * \n]
    vpshufb     \x, \x, ymm12
    vpaddq      ymm0, \x, [rbp + 32 * \n]
    vmovdqa     [rsp + WK + 32 * \n], ymm0
.endm

    .section .rodata
    .balign 32
bswap64_mask:
    .byte 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8
    .byte 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8
ror8_mask:
    .byte 1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8
    .byte 1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8

    .text
    .globl  orrindel_sha512_avx2_rounds
    .type   orrindel_sha512_avx2_rounds, @function
    .balign 64
orrindel_sha512_avx2_rounds:
    test    rdx, rdx
    jz      .Lnothing
    push    rbx
    push    rbp
    push    r12
    push    r13
    push    r14
    push    r15
    mov     rax, rsp
    sub     rsp, FRAME
    and     rsp, -32
    mov     [rsp + SAVE_RSP], rax
    mov     [rsp + SAVE_STATE], rdi
    shl     rdx, 7
    add     rdx, rsi
    mov     [rsp + SAVE_END], rdx
    mov     [rsp + SAVE_K], rcx
    vmovdqa ymm12, [rip + bswap64_mask]
    vmovdqa ymm13, [rip + ror8_mask]
    STATE_OP mov

    mov     rbp, [rsp + SAVE_K]
    LOADW   ymm4, 0
    LOADW   ymm5, 1
    LOADW   ymm6, 2
    LOADW   ymm7, 3
    // Here the ring holds the first sixteen W + K sums of the block at rsi and ymm4-ymm7 its words.
.Lloaded:
    mov     [rsp + SAVE_CHUNK], rsi
    mov     rdi, r9
    xor     rdi, r10                        // b ^ c for the first round's Maj
    mov     esi, 4
    // Rounds 0..63 in four passes of sixteen; each pass computes the next sixteen schedule words.
.Lpass:
    GROUP   0, 128, ymm4, ymm5, ymm6, ymm7, r8, r9, r10, r11, r12, r13, r14, r15
    GROUP   4, 160, ymm5, ymm6, ymm7, ymm4, r12, r13, r14, r15, r8, r9, r10, r11
    GROUP   8, 192, ymm6, ymm7, ymm4, ymm5, r8, r9, r10, r11, r12, r13, r14, r15
    GROUP   12, 224, ymm7, ymm4, ymm5, ymm6, r12, r13, r14, r15, r8, r9, r10, r11
    add     rbp, 128
    dec     esi
    jnz     .Lpass
    // Rounds 64..79 read the last sixteen words. When another block follows, its first sixteen words are loaded
    // beside them, each group of four into the slots the rounds before it have just read, so that the next block's
    // first rounds need not wait for its loads.
    mov     rsi, [rsp + SAVE_CHUNK]
    add     rsi, 128
    mov     rbp, [rsp + SAVE_K]
    cmp     rsi, [rsp + SAVE_END]
    je      .Llast
    FOUR    0, r8, r9, r10, r11, r12, r13, r14, r15
    LOADW   ymm4, 0
    FOUR    4, r12, r13, r14, r15, r8, r9, r10, r11
    LOADW   ymm5, 1
    FOUR    8, r8, r9, r10, r11, r12, r13, r14, r15
    LOADW   ymm6, 2
    FOUR    12, r12, r13, r14, r15, r8, r9, r10, r11
    LOADW   ymm7, 3
    ADD_STATE
    jmp     .Lloaded
.Llast:
    FOUR    0, r8, r9, r10, r11, r12, r13, r14, r15
    FOUR    4, r12, r13, r14, r15, r8, r9, r10, r11
    FOUR    8, r8, r9, r10, r11, r12, r13, r14, r15
    FOUR    12, r12, r13, r14, r15, r8, r9, r10, r11
    ADD_STATE

    vzeroupper
    mov     rsp, [rsp + SAVE_RSP]
    pop     r15
    pop     r14
    pop     r13
    pop     r12
    pop     rbp
    pop     rbx
.Lnothing:
    ret
    .size   orrindel_sha512_avx2_rounds, .-orrindel_sha512_avx2_rounds

    .section .note.GNU-stack, "", @progbits
