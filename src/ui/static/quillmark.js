// Conveniences only: every page works without this script.
document.addEventListener('DOMContentLoaded', () => {
  // Copy and save buttons beside PEM blocks: <pre class="pem" data-filename="key.pem">.
  for (const block of document.querySelectorAll('pre.pem')) {
    const tools = document.createElement('div');
    tools.className = 'pem-tools';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'secondary';
    copy.textContent = 'Copy';
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(block.textContent);
        copy.textContent = 'Copied';
      } catch (e) {
        const range = document.createRange();
        range.selectNodeContents(block);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
        document.execCommand('copy');
        copy.textContent = 'Copied';
      }
      setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
    });
    const save = document.createElement('button');
    save.type = 'button';
    save.className = 'secondary';
    save.textContent = 'Save as file';
    save.addEventListener('click', () => {
      const blob = new Blob([block.textContent], {type: 'application/x-pem-file'});
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = block.dataset.filename || 'quillmark.pem';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    });
    tools.append(copy, save);
    block.before(tools);
  }
  // Drag and drop onto file fields.
  for (const input of document.querySelectorAll('input[type=file]')) {
    const target = input.closest('.drop-target') || input;
    target.addEventListener('dragover', (e) => { e.preventDefault(); target.classList.add('dragover'); });
    target.addEventListener('dragleave', () => target.classList.remove('dragover'));
    target.addEventListener('drop', (e) => {
      e.preventDefault();
      target.classList.remove('dragover');
      if (e.dataTransfer.files.length) input.files = e.dataTransfer.files;
    });
  }
});
