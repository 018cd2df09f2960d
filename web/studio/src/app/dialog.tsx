// A modal dialog on the page's own <dialog>: shown with showModal() so the
// rest of the page is inert behind it, focus moves into it, Escape closes it,
// and focus goes back where it was once it closes.
import { useEffect, useRef, type ReactNode } from 'react';

const FOCUSABLE = '[autofocus], button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function Dialog({ open, label, onClose, className, children }: { open: boolean; label: string; onClose: () => void; className?: string; children: ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  const closing = useRef(onClose);
  useEffect(() => {
    closing.current = onClose;
  }, [onClose]);
  useEffect(() => {
    const dialog = ref.current;
    if (!open || !dialog) return;
    const before = dialog.ownerDocument.activeElement;
    if (!dialog.open) dialog.showModal();
    (dialog.querySelector<HTMLElement>(FOCUSABLE) ?? dialog).focus();
    // Escape closes it the same way in every engine: the page decides, not the
    // engine's own cancel, so the dialog's state stays the page's.
    const keys = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closing.current();
    };
    const cancel = (event: Event) => {
      event.preventDefault();
      closing.current();
    };
    dialog.addEventListener('keydown', keys);
    dialog.addEventListener('cancel', cancel);
    return () => {
      dialog.removeEventListener('keydown', keys);
      dialog.removeEventListener('cancel', cancel);
      if (dialog.open) dialog.close();
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [open]);
  if (!open) return null;
  return (
    <dialog ref={ref} aria-label={label} className={className}>
      {children}
    </dialog>
  );
}
