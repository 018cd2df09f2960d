// Files dragged onto the window open nowhere: only an open gallery takes them,
// through the target it sets while it is shown.
export type DropTarget = { over(active: boolean): void; drop(files: File[]): void };

let target: DropTarget | null = null;

export function setDropTarget(next: DropTarget | null) {
  target = next;
}

// Installs the window's handlers; gives the function that removes them.
export function preventFileDrops(): () => void {
  // A drag that started in this page: its links and pictures are not files.
  let inside = false;
  // Files dragged in from another program. The desktop's engine lists them as
  // "Files" or, when the drag offers only a list of file addresses, as
  // "text/uri-list" alone; the desktop side knows their paths either way.
  const carriesFiles = (event: DragEvent) => {
    const types = Array.from(event.dataTransfer?.types ?? []);
    return types.includes('Files') || (!inside && types.includes('text/uri-list'));
  };
  const over = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = target ? 'copy' : 'none';
    target?.over(true);
  };
  const start = () => {
    inside = true;
  };
  const end = () => {
    inside = false;
  };
  // The engine takes a drop where the page takes the pointer's entering an
  // element as well as its moving over one. It names no element being left
  // for, so the elements entered and left are counted.
  let entered = 0;
  const enter = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    entered += 1;
    over(event);
  };
  const leave = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    entered = Math.max(0, entered - 1);
    if (entered === 0) target?.over(false);
  };
  const drop = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    entered = 0;
    event.preventDefault();
    target?.over(false);
    target?.drop(Array.from(event.dataTransfer?.files ?? []));
  };
  window.addEventListener('dragstart', start);
  window.addEventListener('dragend', end);
  window.addEventListener('dragenter', enter);
  window.addEventListener('dragover', over);
  window.addEventListener('dragleave', leave);
  window.addEventListener('drop', drop);
  return () => {
    window.removeEventListener('dragstart', start);
    window.removeEventListener('dragend', end);
    window.removeEventListener('dragenter', enter);
    window.removeEventListener('dragover', over);
    window.removeEventListener('dragleave', leave);
    window.removeEventListener('drop', drop);
  };
}
