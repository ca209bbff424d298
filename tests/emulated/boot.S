/* Entered by a multiboot loader in 32-bit protected mode: builds identity
   page tables for the first 1 GiB, switches to long mode, turns on SSE, AVX
   and the AVX-512 register state, and calls CheckMain. */
    .set MB_MAGIC, 0x1BADB002
    .set MB_FLAGS, 0x00010003          /* page-aligned modules, memory map, address fields */

    .section .multiboot, "a"
    .align 4
multiboot_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)
    .long multiboot_header             /* header_addr */
    .long __image_start                /* load_addr */
    .long __load_end                   /* load_end_addr */
    .long __bss_end                    /* bss_end_addr */
    .long start32                      /* entry_addr */

    .section .text
    .code32
    .globl start32
start32:
    cli
    mov $stack_top, %esp
    /* Zero the bss: the page tables and the program's buffers live there. */
    mov $__load_end, %edi
    mov $__bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb
    /* PML4[0] -> PDPT, PDPT[0] -> PD, PD: 512 pages of 2 MiB. */
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4
    mov $pd, %eax
    or $3, %eax
    mov %eax, pdpt
    mov $pd, %edi
    mov $0x83, %eax                    /* present, writable, 2 MiB page */
    mov $512, %ecx
1:  mov %eax, (%edi)
    movl $0, 4(%edi)
    add $0x200000, %eax
    add $8, %edi
    loop 1b
    mov $pml4, %eax
    mov %eax, %cr3
    mov %cr4, %eax
    or $0x20, %eax                     /* PAE */
    mov %eax, %cr4
    mov $0xC0000080, %ecx              /* EFER.LME */
    rdmsr
    or $0x100, %eax
    wrmsr
    mov %cr0, %eax
    or $0x80000001, %eax               /* paging, protection */
    mov %eax, %cr0
    lgdt gdt_pointer
    ljmp $0x08, $start64

    .code64
start64:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $stack_top, %rsp
    /* SSE: no emulation, monitor the coprocessor; OSFXSR, OSXMMEXCPT, OSXSAVE. */
    mov %cr0, %rax
    and $~0x4, %rax
    or $0x2, %rax
    mov %rax, %cr0
    mov %cr4, %rax
    or $0x40600, %rax
    mov %rax, %cr4
    /* XCR0: x87, SSE, AVX, opmask, the upper halves of zmm0-15, zmm16-31. */
    xor %ecx, %ecx
    xor %edx, %edx
    mov $0xE7, %eax
    xsetbv
    call CheckMain
halt:
    cli
    hlt
    jmp halt

    .section .rodata
    .align 16
gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF           /* 64-bit code */
    .quad 0x00CF92000000FFFF           /* data */
gdt_pointer:
    .word gdt_pointer - gdt - 1
    .quad gdt

    .section .bss
    .align 4096
pml4: .skip 4096
pdpt: .skip 4096
pd:   .skip 4096
    .align 16
stack: .skip 1 << 20
stack_top:

    .section .note.GNU-stack, "", @progbits
