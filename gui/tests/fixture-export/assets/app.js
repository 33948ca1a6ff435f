document.getElementById('status') && (document.getElementById('status').textContent = 'ready');
