/* The interleaved walk's kernel for 32-bit x86: runs of eight blocks through
 * the 16 rounds side by side, one lane's halves in registers and seven in
 * stack slots. Plain i486 instructions (BSWAP, MOVZX of the byte registers),
 * so any 32-bit x86 processor runs it and no CPUID test is needed.
 *
 *   void bf_i386_encipher(const BlowfishContext *c, unsigned char *out,
 *                         const unsigned char *in, size_t runs);
 *   void bf_i386_decipher(...the same...);
 *
 * Calling convention: cdecl (the arguments on the stack, ebx, esi, edi and
 * ebp callee-saved), as MinGW's 32-bit Windows and 32-bit Linux both use; on
 * Windows the symbols carry the leading underscore of C names.
 *
 * Register map in the body:
 *   ebp          the context: P at 0, S-box s at 72 + 1024 s
 *   ebx  edx     lane 0's left and right halves
 *   eax ecx esi edi   F's indices and its sum
 *   slot j       lanes 1-7: the left half at 8 (j - 1) (%esp), the right at
 *                8 (j - 1) + 4; wiped before the kernel returns
 *   ARG_OUT, ARG_IN, ARG_RUNS   the caller's arguments, updated in place
 *
 * The schedule's reasons. Seven registers hold the context, four working
 * values and one lane, so the other lanes live in memory; each of their
 * rounds reloads the input half as a whole word (on x86-64 a lane whose bytes
 * were loaded from its slot one by one ran slower than none: each byte load
 * waits on the store of the round before), takes the bytes from AL, AH and,
 * after one shift, AL and AH again, and folds F and the subkey into the other
 * half in its slot with one read-modify-write. That store and the next
 * round's reload of the half lengthen each lane's chain, and eight lanes keep
 * the integer ports busy meanwhile. Measured on an AMD EPYC (Zen 3) under
 * Wine: 53 cycles a block, 1.18x the 32-bit portable walk. */

#if defined(__i386__)

#define S0 72
#define S1 (72 + 1024)
#define S2 (72 + 2048)
#define S3 (72 + 3072)

#define FRAME 56
/* The arguments above the frame, four saved registers and the return address. */
#define ARG_CONTEXT (FRAME + 20)
#define ARG_OUT (FRAME + 24)
#define ARG_IN (FRAME + 28)
#define ARG_RUNS (FRAME + 32)

#define L(j) (8 * ((j) - 1))
#define R(j) (8 * ((j) - 1) + 4)

#if defined(_WIN32) || defined(__CYGWIN__)
#define SYM(name)       _##name
#define FUNCTION(name)  .globl name; .def name; .scl 2; .type 32; .endef; name:
#define END(name)
#else
#define SYM(name)       name
#define FUNCTION(name)  .globl name; .hidden name; .type name, @function; name: endbr32
#define END(name)       .size name, . - name
#endif

/* F of the word in eax (its bytes taken from the top down: a and b after the
 * shift, c and d before), with subkey k, into ecx. */
.macro F_EAX k
	movzbl	%al, %esi
	movzbl	%ah, %edi
	shr	$16, %eax
	movzbl	%ah, %ecx
	movzbl	%al, %eax
	mov	S0(%ebp,%ecx,4), %ecx
	add	S1(%ebp,%eax,4), %ecx
	xor	S2(%ebp,%edi,4), %ecx
	add	S3(%ebp,%esi,4), %ecx
	xor	4*\k(%ebp), %ecx
.endm

/* y ^= F(x) ^ P[k]: lane 0 in registers, a stack lane in slots x and y. */
.macro REG_LANE x, y, k
	mov	\x, %eax
	F_EAX	\k
	xor	%ecx, \y
.endm

.macro SLOT_LANE x, y, k
	mov	\x(%esp), %eax
	F_EAX	\k
	xor	%ecx, \y(%esp)
.endm

.macro ROUND_R k
	REG_LANE %ebx, %edx, \k
	SLOT_LANE L(1), R(1), \k
	SLOT_LANE L(2), R(2), \k
	SLOT_LANE L(3), R(3), \k
	SLOT_LANE L(4), R(4), \k
	SLOT_LANE L(5), R(5), \k
	SLOT_LANE L(6), R(6), \k
	SLOT_LANE L(7), R(7), \k
.endm

.macro ROUND_L k
	REG_LANE %edx, %ebx, \k
	SLOT_LANE R(1), L(1), \k
	SLOT_LANE R(2), L(2), \k
	SLOT_LANE R(3), L(3), \k
	SLOT_LANE R(4), L(4), \k
	SLOT_LANE R(5), L(5), \k
	SLOT_LANE R(6), L(6), \k
	SLOT_LANE R(7), L(7), \k
.endm

/* The whitening of every lane's half: the register one and slots 1-7 at
 * offset `first` (L(1) for the left halves, R(1) for the right). */
.macro WHITEN reg, first, k
	mov	4*\k(%ebp), %eax
	xor	%eax, \reg
	xor	%eax, \first(%esp)
	xor	%eax, \first+8(%esp)
	xor	%eax, \first+16(%esp)
	xor	%eax, \first+24(%esp)
	xor	%eax, \first+32(%esp)
	xor	%eax, \first+40(%esp)
	xor	%eax, \first+48(%esp)
.endm

.macro ENCIPHER
	WHITEN	%ebx, L(1), 0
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
	WHITEN	%edx, R(1), 17
.endm

.macro DECIPHER
	WHITEN	%ebx, L(1), 17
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
	WHITEN	%edx, R(1), 0
.endm

/* One big-endian word of the input into a slot, and one of a slot out. */
.macro LOAD_SLOT at, slot
	mov	\at(%eax), %ecx
	bswap	%ecx
	mov	%ecx, \slot(%esp)
.endm

.macro STORE_SLOT slot, at
	mov	\slot(%esp), %ecx
	bswap	%ecx
	mov	%ecx, \at(%eax)
.endm

.macro KERNEL name, network
	.p2align 4
FUNCTION(\name)
	push	%ebp
	push	%ebx
	push	%esi
	push	%edi
	sub	$FRAME, %esp
	mov	ARG_CONTEXT(%esp), %ebp
	cmpl	$0, ARG_RUNS(%esp)
	je	2f
	.p2align 4
1:
	mov	ARG_IN(%esp), %eax
	mov	0(%eax), %ebx
	bswap	%ebx
	mov	4(%eax), %edx
	bswap	%edx
	LOAD_SLOT 8, L(1)
	LOAD_SLOT 12, R(1)
	LOAD_SLOT 16, L(2)
	LOAD_SLOT 20, R(2)
	LOAD_SLOT 24, L(3)
	LOAD_SLOT 28, R(3)
	LOAD_SLOT 32, L(4)
	LOAD_SLOT 36, R(4)
	LOAD_SLOT 40, L(5)
	LOAD_SLOT 44, R(5)
	LOAD_SLOT 48, L(6)
	LOAD_SLOT 52, R(6)
	LOAD_SLOT 56, L(7)
	LOAD_SLOT 60, R(7)
	add	$64, %eax
	mov	%eax, ARG_IN(%esp)

	\network

	/* The right half first: the network ends with the halves' roles traded. */
	mov	ARG_OUT(%esp), %eax
	bswap	%edx
	mov	%edx, 0(%eax)
	bswap	%ebx
	mov	%ebx, 4(%eax)
	STORE_SLOT R(1), 8
	STORE_SLOT L(1), 12
	STORE_SLOT R(2), 16
	STORE_SLOT L(2), 20
	STORE_SLOT R(3), 24
	STORE_SLOT L(3), 28
	STORE_SLOT R(4), 32
	STORE_SLOT L(4), 36
	STORE_SLOT R(5), 40
	STORE_SLOT L(5), 44
	STORE_SLOT R(6), 48
	STORE_SLOT L(6), 52
	STORE_SLOT R(7), 56
	STORE_SLOT L(7), 60
	add	$64, %eax
	mov	%eax, ARG_OUT(%esp)
	decl	ARG_RUNS(%esp)
	jnz	1b
2:
	/* The slots held the lanes' halves: zero them, and the registers the
	 * caller sees next. */
	xor	%eax, %eax
	mov	$FRAME / 4, %ecx
3:
	mov	%eax, -4(%esp,%ecx,4)
	dec	%ecx
	jnz	3b
	xor	%edx, %edx
	add	$FRAME, %esp
	pop	%edi
	pop	%esi
	pop	%ebx
	pop	%ebp
	ret
END(\name)
.endm

	.text
KERNEL SYM(bf_i386_encipher), ENCIPHER
KERNEL SYM(bf_i386_decipher), DECIPHER

#if defined(__ELF__)
/* Control-flow enforcement: each entry starts with ENDBR32 (a no-op on a
 * processor without IBT), every return goes back to its own call, so the file
 * is marked for indirect-branch tracking and shadow stacks both; without the
 * mark a -fcf-protection build would lose it for the whole program. The
 * i386 ABI's NT_GNU_PROPERTY_TYPE_0 note: GNU_PROPERTY_X86_FEATURE_1_AND with
 * IBT (1) and SHSTK (2), 4-byte aligned. */
	.section .note.gnu.property,"a"
	.p2align 2
	.long	4		/* the name's size, "GNU" and its zero */
	.long	12		/* the descriptor's size */
	.long	5		/* NT_GNU_PROPERTY_TYPE_0 */
	.asciz	"GNU"
	.long	0xc0000002	/* GNU_PROPERTY_X86_FEATURE_1_AND */
	.long	4		/* the property's size */
	.long	3		/* IBT | SHSTK */
#endif

#endif

#if defined(__ELF__)
	.section .note.GNU-stack,"",@progbits
#endif
