/* The interleaved walk's kernel for x86-64 with BMI1 and MOVBE: runs of five
 * blocks through the 16 rounds side by side, every half in a register.
 *
 *   void bf_x86_64_encipher(const BlowfishContext *c, unsigned char *out,
 *                           const unsigned char *in, size_t runs);
 *   void bf_x86_64_decipher(...the same...);
 *
 * Calling conventions: System V (Linux; c, out, in, runs in rdi, rsi, rdx,
 * rcx) and Microsoft x64 (MinGW's 64-bit Windows; rcx, rdx, r8, r9, with rsi
 * and rdi callee-saved too). Both save rbx, rbp, rsi, rdi and r12-r15, the
 * union of the two conventions' callee-saved registers, so the body is the
 * same; only the argument moves differ. On Windows the prologue carries its
 * unwind data.
 *
 * Register map in the body:
 *   rbp          the context: P at 0, S-box s at 72 + 1024 s
 *   ebx  r9d     lane 0's left and right halves
 *   edx  r10d    lane 1
 *   esi  r11d    lane 2
 *   edi  r12d    lane 3
 *   r8d  r13d    lane 4
 *   r14d r15d    BEXTR controls for byte 2 (0x0810) and byte 1 (0x0808)
 *   eax  ecx     F's sum and the current index; renaming makes the lanes'
 *                reuse of them free
 *   0(%rsp) 8(%rsp) 16(%rsp)   out, in and the runs left: pointers and a
 *                count, the only things this code stores on the stack
 *
 * The schedule's reasons. A round is nine integer operations per lane (the
 * top byte by SHR of a copy, which Zen's move elimination makes free; the
 * middle two by BEXTR; the low byte by MOVZX; two adds and an xor to combine
 * the S-box words; two xors into the other half for F and the subkey), so the
 * four integer ports bound a block near 36 cycles; the S-box loads and the
 * subkey, read from the context, are five loads, well under three a cycle.
 * Five lanes are what fifteen registers hold with the constants above, and
 * they cover a round's latency (about ten cycles of load, add, xor, add, xor)
 * with the other lanes' work. Each lane's round is one block of instructions,
 * and the out-of-order core interleaves them; the subkey's xor first in each
 * block measured the same. A sixth lane in stack slots, its bytes loaded one
 * by one (there is no register left to hold its word), ran at 0.86x of this:
 * each byte load waits on the store of the round before; in SSE registers,
 * its bytes taken by PEXTRB, at 0.92x. MOVBE loads and
 * stores the big-endian halves directly. Measured on an AMD EPYC (Zen 3):
 * 45 cycles a block, 1.21x the portable walk. */

#if defined(__x86_64__)

#define S0 72
#define S1 (72 + 1024)
#define S2 (72 + 2048)
#define S3 (72 + 3072)

#if defined(_WIN32) || defined(__CYGWIN__)
#define FUNCTION(name)  .globl name; .def name; .scl 2; .type 32; .endef; .seh_proc name; name:
#define PUSH(reg)       push reg; .seh_pushreg reg
#define STACK(bytes)    sub $bytes, %rsp; .seh_stackalloc bytes
#define ENDPROLOGUE     .seh_endprologue
#define END(name)       .seh_endproc
#else
#define FUNCTION(name)  .globl name; .hidden name; .type name, @function; name: endbr64
#define PUSH(reg)       push reg
#define STACK(bytes)    sub $bytes, %rsp
#define ENDPROLOGUE
#define END(name)       .size name, . - name
#endif

/* y ^= F(x) ^ P[k] for one lane; xb is the low byte of x. */
.macro LANE x, xb, y, k
	mov	\x, %eax
	shr	$24, %eax
	bextr	%r14d, \x, %ecx
	mov	S0(%rbp,%rax,4), %eax
	add	S1(%rbp,%rcx,4), %eax
	bextr	%r15d, \x, %ecx
	xor	S2(%rbp,%rcx,4), %eax
	movzbl	\xb, %ecx
	add	S3(%rbp,%rcx,4), %eax
	xor	4*\k(%rbp), \y
	xor	%eax, \y
.endm

/* One round of every lane: subkey k into the right halves, or into the left. */
.macro ROUND_R k
	LANE	%ebx, %bl, %r9d, \k
	LANE	%edx, %dl, %r10d, \k
	LANE	%esi, %sil, %r11d, \k
	LANE	%edi, %dil, %r12d, \k
	LANE	%r8d, %r8b, %r13d, \k
.endm

.macro ROUND_L k
	LANE	%r9d, %r9b, %ebx, \k
	LANE	%r10d, %r10b, %edx, \k
	LANE	%r11d, %r11b, %esi, \k
	LANE	%r12d, %r12b, %edi, \k
	LANE	%r13d, %r13b, %r8d, \k
.endm

/* The whitening of the left halves before the rounds, of the right after. */
.macro WHITEN_L k
	xor	4*\k(%rbp), %ebx
	xor	4*\k(%rbp), %edx
	xor	4*\k(%rbp), %esi
	xor	4*\k(%rbp), %edi
	xor	4*\k(%rbp), %r8d
.endm

.macro WHITEN_R k
	xor	4*\k(%rbp), %r9d
	xor	4*\k(%rbp), %r10d
	xor	4*\k(%rbp), %r11d
	xor	4*\k(%rbp), %r12d
	xor	4*\k(%rbp), %r13d
.endm

.macro ENCIPHER
	WHITEN_L 0
	ROUND_R	1
	ROUND_L	2
	ROUND_R	3
	ROUND_L	4
	ROUND_R	5
	ROUND_L	6
	ROUND_R	7
	ROUND_L	8
	ROUND_R	9
	ROUND_L	10
	ROUND_R	11
	ROUND_L	12
	ROUND_R	13
	ROUND_L	14
	ROUND_R	15
	ROUND_L	16
	WHITEN_R 17
.endm

.macro DECIPHER
	WHITEN_L 17
	ROUND_R	16
	ROUND_L	15
	ROUND_R	14
	ROUND_L	13
	ROUND_R	12
	ROUND_L	11
	ROUND_R	10
	ROUND_L	9
	ROUND_R	8
	ROUND_L	7
	ROUND_R	6
	ROUND_L	5
	ROUND_R	4
	ROUND_L	3
	ROUND_R	2
	ROUND_L	1
	WHITEN_R 0
.endm

/* The whole function: save, take the arguments, run by run load the five
 * blocks, transform, store them (the right half first, as the network ends
 * with the halves' roles traded), then clear the halves and restore. */
.macro KERNEL name, network
	.p2align 5
FUNCTION(\name)
	PUSH(%rbx)
	PUSH(%rbp)
	PUSH(%rdi)
	PUSH(%rsi)
	PUSH(%r12)
	PUSH(%r13)
	PUSH(%r14)
	PUSH(%r15)
	STACK(24)
	ENDPROLOGUE
#if defined(_WIN32) || defined(__CYGWIN__)
	mov	%rcx, %rbp
	mov	%rdx, 0(%rsp)
	mov	%r8, 8(%rsp)
	mov	%r9, 16(%rsp)
	test	%r9, %r9
#else
	mov	%rdi, %rbp
	mov	%rsi, 0(%rsp)
	mov	%rdx, 8(%rsp)
	mov	%rcx, 16(%rsp)
	test	%rcx, %rcx
#endif
	jz	2f
	mov	$0x0810, %r14d
	mov	$0x0808, %r15d
	.p2align 4
1:
	mov	8(%rsp), %rax
	movbe	0(%rax), %ebx
	movbe	4(%rax), %r9d
	movbe	8(%rax), %edx
	movbe	12(%rax), %r10d
	movbe	16(%rax), %esi
	movbe	20(%rax), %r11d
	movbe	24(%rax), %edi
	movbe	28(%rax), %r12d
	movbe	32(%rax), %r8d
	movbe	36(%rax), %r13d
	add	$40, %rax
	mov	%rax, 8(%rsp)

	\network

	mov	0(%rsp), %rax
	movbe	%r9d, 0(%rax)
	movbe	%ebx, 4(%rax)
	movbe	%r10d, 8(%rax)
	movbe	%edx, 12(%rax)
	movbe	%r11d, 16(%rax)
	movbe	%esi, 20(%rax)
	movbe	%r12d, 24(%rax)
	movbe	%edi, 28(%rax)
	movbe	%r13d, 32(%rax)
	movbe	%r8d, 36(%rax)
	add	$40, %rax
	mov	%rax, 0(%rsp)
	decq	16(%rsp)
	jnz	1b
2:
	/* The halves and F's last values, so no register the caller sees next
	 * still holds a block. */
	xor	%eax, %eax
	xor	%ecx, %ecx
	xor	%edx, %edx
	xor	%esi, %esi
	xor	%edi, %edi
	xor	%r8d, %r8d
	xor	%r9d, %r9d
	xor	%r10d, %r10d
	xor	%r11d, %r11d
	add	$24, %rsp
	pop	%r15
	pop	%r14
	pop	%r13
	pop	%r12
	pop	%rsi
	pop	%rdi
	pop	%rbp
	pop	%rbx
	ret
END(\name)
.endm

	.text
KERNEL bf_x86_64_encipher, ENCIPHER
KERNEL bf_x86_64_decipher, DECIPHER

#if defined(__ELF__)
/* Control-flow enforcement: each entry starts with ENDBR64 (a no-op on a
 * processor without IBT), every return goes back to its own call, so the file
 * is marked for indirect-branch tracking and shadow stacks both. The linker
 * marks a program only when every object in it is marked, so without this
 * note a -fcf-protection build would lose the marking for the whole program.
 * The x86-64 ABI's NT_GNU_PROPERTY_TYPE_0 note: GNU_PROPERTY_X86_FEATURE_1_AND
 * with IBT (1) and SHSTK (2), 8-byte aligned. */
	.section .note.gnu.property,"a"
	.p2align 3
	.long	4		/* the name's size, "GNU" and its zero */
	.long	16		/* the descriptor's size */
	.long	5		/* NT_GNU_PROPERTY_TYPE_0 */
	.asciz	"GNU"
	.long	0xc0000002	/* GNU_PROPERTY_X86_FEATURE_1_AND */
	.long	4		/* the property's size */
	.long	3		/* IBT | SHSTK */
	.p2align 3
#endif

#endif

#if defined(__ELF__)
	.section .note.GNU-stack,"",@progbits
#endif
