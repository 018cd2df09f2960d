// Files dragged onto the window open nowhere: only an open gallery takes them,
// through the target it sets while it is shown.
export type DropTarget = { over(active: boolean): void; drop(files: File[]): void };

let target: DropTarget | null = null;

export function setDropTarget(next: DropTarget | null) {
  target = next;
}

const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');

// Installs the window's handlers; gives the function that removes them.
export function preventFileDrops(): () => void {
  const over = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = target ? 'copy' : 'none';
    target?.over(true);
  };
  const leave = (event: DragEvent) => {
    if (event.relatedTarget === null) target?.over(false);
  };
  const drop = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    target?.over(false);
    target?.drop(Array.from(event.dataTransfer?.files ?? []));
  };
  window.addEventListener('dragover', over);
  window.addEventListener('dragleave', leave);
  window.addEventListener('drop', drop);
  return () => {
    window.removeEventListener('dragover', over);
    window.removeEventListener('dragleave', leave);
    window.removeEventListener('drop', drop);
  };
}
